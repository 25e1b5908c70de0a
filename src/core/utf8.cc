/*
 * Validates, repairs, trims and lower-cases UTF-8 around one step, sequence_length, which checks
 * the well-formed byte ranges: no overlong forms, no surrogates, nothing past U+10FFFF. lossy and
 * is_valid walk the text by its results, and trim also decodes characters to test White_Space at
 * both ends. lower repairs the text first, then hands GLib pieces that hold no NUL.
 */
#include "core/utf8.h"

#include <cstdint>

#include <glib.h>

namespace tessary::utf8 {
namespace {

// Length of the valid sequence starting at `i`, or the negative length of its maximal
// invalid subpart (at least 1 byte).
int sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t lead = b(i);
  // ASCII is one byte.
  if (lead < 0x80) return 1;
  int need;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  // C0 and C1 could only start overlong two-byte forms, so two-byte leads start at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // E0 with a first continuation below A0 is overlong; ED above 9F would encode surrogates.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    // F0 below 90 is overlong; F4 above 8F passes U+10FFFF; leads F5 to FF fall to the else
    // branch.
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // A truncated sequence covers the lead and the good continuation bytes: E2 82 at the end
    // returns -2, so lossy writes one U+FFFD for both bytes.
    if (i + k >= s.size()) return -k;
    uint8_t c = b(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // A bad continuation is not consumed: for E2 41 the result is -1, and the 41 is then read as
    // its own character.
    if (c < l || c > h) return -k;
  }
  return need + 1;
}

// Decodes one valid sequence starting at `i`.
char32_t decode(std::string_view s, size_t i, int len) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[k])); };
  switch (len) {
    case 1:
      return b(i);
    case 2:
      return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
      return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  // The code points with the Unicode White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    int len = sequence_length(bytes, i);
    if (len > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(len)));
      i += static_cast<size_t>(len);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-len);
    }
  }
  return out;
}

bool is_valid(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    int len = sequence_length(bytes, i);
    if (len < 0) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    int len = sequence_length(text, begin);
    // Invalid bytes stop the trim like any other non-space character.
    if (len < 0 || !is_white_space(decode(text, begin, len))) break;
    begin += static_cast<size_t>(len);
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    int len = sequence_length(text, start);
    // The sequence must end exactly at end; stray continuation bytes make the tail invalid and
    // stop the trim.
    if (len < 0 || start + static_cast<size_t>(len) != end ||
        !is_white_space(decode(text, start, len))) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string lower(std::string_view text) {
  // The text is made valid first, so GLib always gets valid UTF-8.
  const std::string valid = is_valid(text) ? std::string(text) : lossy(text);
  // GLib's result ends at a NUL, so text holding NULs is lowered piece by piece.
  std::string out;
  out.reserve(valid.size());
  size_t start = 0;
  for (;;) {
    const size_t nul = valid.find('\0', start);
    const size_t end = nul == std::string::npos ? valid.size() : nul;
    if (end > start) {
      // Passing the length keeps GLib within this piece.
      gchar* down = g_utf8_strdown(valid.data() + start, static_cast<gssize>(end - start));
      out += down;
      g_free(down);
    }
    if (nul == std::string::npos) break;
    out.push_back('\0');
    start = nul + 1;
  }
  return out;
}

}  // namespace tessary::utf8
