/*
 * Builds the decoder's error texts and reads input records field by field. describe_unexpected
 * names a JSON value's kind and content, and throw_invalid_type and throw_invalid_value wrap that
 * into their messages. RecordReader accepts an object read by key, or an array read by position.
 * Each field call takes the next position, so fields must be read in declaration order, and finish
 * must come last to report a missing field or surplus elements.
 */
#include "ipc/decode.h"

#include <cmath>

#include <fmt/format.h>

namespace tessary::ipc {
namespace {

// Text in the quoted form of the reader's messages: quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  // fmt writes exponents as "1e+20"; dropping the plus sign gives "1e20".
  if (auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
  // A whole value gets a fraction so it still reads as a float; for example, 2 gives "2.0".
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    // Any remaining kind, such as binary, falls here.
    default: return "byte array";
  }
}

void throw_invalid_type(const Json& v, std::string_view expected) {
  throw DecodeError(fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected));
}

void throw_invalid_value(const Json& v, std::string_view expected) {
  throw DecodeError(fmt::format("invalid value: {}, expected {}", describe_unexpected(v), expected));
}

RecordReader::RecordReader(const Json& value, std::string_view struct_name,
                           std::size_t field_count)
    : value_(value),
      struct_name_(struct_name),
      field_count_(field_count),
      is_array_(value.is_array()) {
  if (!value.is_object() && !value.is_array()) {
    throw_invalid_type(value, fmt::format("struct {}", struct_name_));
  }
}

const Json* RecordReader::next(std::string_view name) {
  // The position advances on every call, whether the value is found or not, so in array form each
  // field consumes one element.
  std::size_t index = index_++;
  // A short array yields null and leaves it to the caller to decide between an error and a
  // default.
  if (is_array_) return index < value_.size() ? &value_[index] : nullptr;
  if (has_duplicate(value_, name)) throw DecodeError(fmt::format("duplicate field `{}`", name));
  auto it = value_.find(name);
  return it == value_.end() ? nullptr : &*it;
}

void RecordReader::missing_element() {
  throw DecodeError(fmt::format("invalid length {}, expected struct {} with {} elements",
                                value_.size(), struct_name_, field_count_));
}

void RecordReader::absent(std::string_view name) {
  // In array form a missing element fails at once. In object form only the first missing name is
  // kept and reading goes on, so later defaults still apply.
  if (is_array_) missing_element();
  if (first_missing_.empty()) first_missing_ = name;
}

void RecordReader::finish() {
  if (is_array_) {
    // index_ counts the fields read. With three fields read, an array of four elements fails here.
    if (value_.size() > index_) {
      throw DecodeError(
          fmt::format("invalid length {}, expected fewer elements in array", value_.size()));
    }
    return;
  }
  if (!first_missing_.empty()) {
    throw DecodeError(fmt::format("missing field `{}`", first_missing_));
  }
}

}  // namespace tessary::ipc
