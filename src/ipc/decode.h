// Decoding of JSON values into command arguments and input records.
//
// The texts follow the JSON reader the UI has always seen: "invalid type: {}, expected {}",
// "invalid value: {}, expected {}", "missing field `{}`", "duplicate field `{}`",
// "invalid length {}, expected {}". A failure throws DecodeError with that text.
//
// Integers: JSON numbers without a fraction inside the target's range. Floats: any
// number. Booleans: true/false only. Text: strings only. Arrays: every element decoded.
// Optional values: null gives an empty value.
//
// Records: specialise Decoder<T> and read the fields in declaration order with
// RecordReader; an object is read by its snake_case keys (unknown keys ignored), and an
// array of the field values in declaration order is accepted as well.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ipc/payload.h"

namespace tessary::ipc {

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "string \"abc\"", "integer `5`", "floating point `2.5`", "boolean `true`", "null",
// "map", "sequence".
std::string describe_unexpected(const Json& value);

[[noreturn]] void throw_invalid_type(const Json& value, std::string_view expected);
[[noreturn]] void throw_invalid_value(const Json& value, std::string_view expected);

template <class T, class Enable = void>
struct Decoder;  // specialise for records: static T decode(const Json&)

template <class T>
T decode(const Json& value) {
  return Decoder<T>::decode(value);
}

template <>
struct Decoder<std::string> {
  static std::string decode(const Json& v) {
    if (!v.is_string()) throw_invalid_type(v, "a string");
    return v.get<std::string>();
  }
};

template <>
struct Decoder<bool> {
  static bool decode(const Json& v) {
    if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
    return v.get<bool>();
  }
};

template <>
struct Decoder<double> {
  static double decode(const Json& v) {
    if (!v.is_number()) throw_invalid_type(v, "f64");
    return v.get<double>();
  }
};

// A 32-bit float from any JSON number; a value beyond the float range becomes an infinity
// of its sign, as an IEEE narrowing would give (the C++ conversion would be undefined).
template <>
struct Decoder<float> {
  static float decode(const Json& v) {
    if (!v.is_number()) throw_invalid_type(v, "f32");
    const double d = v.get<double>();
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (d < std::numeric_limits<float>::lowest()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
  }
};

// Names the integer types as the reader's messages do ("i64", "u32").
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
}

template <class T>
struct Decoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T decode(const Json& v) {
    constexpr auto name = integer_name<T>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        throw_invalid_value(v, name);
      }
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
          throw_invalid_value(v, name);
        }
      } else {
        if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
          throw_invalid_value(v, name);
        }
      }
      return static_cast<T>(i);
    }
    throw_invalid_type(v, name);
  }
};

template <class T>
struct Decoder<std::optional<T>> {
  static std::optional<T> decode(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return Decoder<T>::decode(v);
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static std::vector<T> decode(const Json& v) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(Decoder<T>::decode(item));
    return out;
  }
};

// A JSON value passed through as it is (records that a body inspects itself).
template <>
struct Decoder<Json> {
  static Json decode(const Json& v) { return v; }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Reads one input record, field by field in declaration order:
//
//   RecordReader r(json, "NewJob", 3);
//   r.field("name", out.name);           // required (optional<T> fields may be absent)
//   r.field_or("secure", out.secure, false);
//   r.finish();
class RecordReader {
 public:
  RecordReader(const Json& value, std::string_view struct_name, std::size_t field_count);

  template <class T>
  void field(std::string_view name, T& out) {
    if (const Json* v = next(name)) {
      out = Decoder<T>::decode(*v);
    } else if constexpr (is_optional<T>::value) {
      if (is_array_) missing_element();
      out = std::nullopt;
    } else {
      absent(name);
    }
  }

  template <class T, class D>
  void field_or(std::string_view name, T& out, D&& fallback) {
    if (const Json* v = next(name)) {
      out = Decoder<T>::decode(*v);
    } else {
      out = std::forward<D>(fallback);
    }
  }

  // Raises the first missing field, or too many array elements.
  void finish();

 private:
  const Json* next(std::string_view name);
  void absent(std::string_view name);
  [[noreturn]] void missing_element();

  const Json& value_;
  std::string struct_name_;
  std::size_t field_count_;
  bool is_array_;
  std::size_t index_ = 0;
  std::string first_missing_;
};

}  // namespace tessary::ipc
