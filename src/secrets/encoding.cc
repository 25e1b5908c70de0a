/*
 * Converts bytes to and from standard padded base64 and finds the first invalid UTF-8 sequence.
 * Encoding turns each 3 bytes into 4 alphabet characters and pads the tail. Decoding maps
 * characters back through a table built at compile time and rejects any text the encoder could not
 * have produced.
 */
#include "secrets/encoding.h"

#include <array>
#include <cstdint>

namespace tessary::secrets {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1, '=' included, so the decoder needs no separate check
// for stray characters.
constexpr std::array<int8_t, 256> make_reverse() {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) r[static_cast<uint8_t>(kAlphabet[i])] = int8_t(i);
  return r;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte fills two characters and two padding signs: "M" (0x4D) makes n = 0x4D0000,
  // whose top 6 bits are 19 ('T') and next 6 bits are 16 ('Q'), giving "TQ==".
  if (rest == 1) {
    uint32_t n = at(i) << 16;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t pad = 0;
    if (last) {
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padded positions add zero bits, so n still holds 24 bits and the byte extraction below
      // works unchanged.
      if (k >= 4 - pad) {
        n <<= 6;
        continue;
      }
      int8_t v = kReverse[static_cast<uint8_t>(text[i + k])];
      if (v < 0) return std::nullopt;  // also "=" anywhere but the final padding
      n = n << 6 | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(n >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
    // Canonical form: the bits below the last whole byte must be zero.
    if (pad == 1 && (n & 0xff) != 0) return std::nullopt;
    // "TQ==" yields n = 0x4D0000 and passes. "TR==" differs only in unused bits, leaves 0x1000
    // under the mask and is rejected, so each byte string has exactly one accepted text.
    if (pad == 2 && (n & 0xffff) != 0) return std::nullopt;
  }
  return out;
}

std::optional<size_t> utf8_error_offset(std::string_view s) {
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  // A continuation byte past the end counts as missing, so a truncated input such as 'a' followed
  // by 0xC3 reports offset 1.
  auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  while (i < s.size()) {
    uint8_t c = byte(i);
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return i;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return i;
      uint8_t c1 = byte(i + 1);
      if (c == 0xE0 && c1 < 0xA0) return i;   // overlong
      if (c == 0xED && c1 >= 0xA0) return i;  // surrogate
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return i;
      uint8_t c1 = byte(i + 1);
      if (c == 0xF0 && c1 < 0x90) return i;   // overlong
      if (c == 0xF4 && c1 >= 0x90) return i;  // above U+10FFFF
      i += 4;
    } else {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace tessary::secrets
