// Byte encodings used by the secret store: standard base64 (RFC 4648, "+" and "/",
// "=" padding) with strict decoding, and UTF-8 validation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::secrets {

std::string base64_encode(std::string_view bytes);

// Decodes canonical standard base64 only: length a multiple of 4, padding only at the
// end, and zero bits after the last byte. Anything else gives nullopt.
std::optional<std::string> base64_decode(std::string_view text);

// The byte offset of the first invalid UTF-8 sequence, or nullopt when `bytes` is valid
// (no overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<size_t> utf8_error_offset(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) {
  return !utf8_error_offset(bytes);
}

}  // namespace tessary::secrets
