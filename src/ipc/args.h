// The arguments of one command invocation, read by camelCase key.
//
// Every failure throws tessary::Error with the text the UI shows:
//   invalid args `{key}` for command `{command}`: {detail}
// where the detail is "command {} missing required key {}", the bytes-payload text, or
// the decoder's message (see ipc/decode.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ipc/decode.h"
#include "ipc/payload.h"

namespace tessary::ipc {

class Args {
 public:
  Args(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  // A required value: the key must be present and hold a value of type T.
  template <class T>
  T get(std::string_view key) const {
    const Json& v = lookup(key, /*required=*/true);
    return decode_as<T>(key, v);
  }

  // An optional value: a missing key or null gives an empty value.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const Json& v = lookup(key, /*required=*/false);
    if (v.is_null()) return std::nullopt;
    return decode_as<T>(key, v);
  }

  std::string_view command() const { return command_; }

  // The argument error for `key` with `detail`.
  Error error(std::string_view key, std::string_view detail) const;

 private:
  const Json& lookup(std::string_view key, bool required) const;

  template <class T>
  T decode_as(std::string_view key, const Json& v) const {
    try {
      return Decoder<T>::decode(v);
    } catch (const DecodeError& e) {
      throw error(key, e.what());
    }
  }

  std::string_view command_;
  const Payload& payload_;
};

}  // namespace tessary::ipc
