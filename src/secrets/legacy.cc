/*
 * Decodes the older stored form. Each pair of hex digits, in either case, gives one byte, which is
 * XOR-ed with the pad byte at its position, and the whole result must be valid UTF-8.
 */
#include "secrets/legacy.h"

#include <fmt/format.h>

#include "core/error.h"
#include "secrets/encoding.h"

namespace tessary::secrets {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decode_legacy(std::string_view stored) {
  if (stored.size() % 2 != 0) throw Error("odd-length hex string");
  std::string out;
  out.reserve(stored.size() / 2);
  for (size_t i = 0; i < stored.size(); i += 2) {
    int hi = hex_digit(stored[i]), lo = hex_digit(stored[i + 1]);
    if (hi < 0 || lo < 0) throw Error("invalid hex char: invalid digit found in string");
    size_t index = i / 2;
    // The pad repeats every 56 bytes, so the byte at index 56 uses the pad's first byte again.
    out += static_cast<char>((hi << 4 | lo) ^
                             static_cast<unsigned char>(kLegacyPad[index % kLegacyPad.size()]));
  }
  if (auto bad = utf8_error_offset(out)) {
    throw Error(fmt::format("invalid utf8 in secret: invalid utf-8 sequence from index {}", *bad));
  }
  return out;
}

}  // namespace tessary::secrets
