/*
 * Splits a file descriptor's bytes into lines and supplies the UTF-8 checks applied to each line.
 * LineReader::next keeps unconsumed bytes in buf_ between calls, with pos_ and len_ marking the
 * unread part, so a line can span several buffer refills. valid_utf8 has to accept a line before
 * trim_white_space sees it, because decode_at trusts its input to be well-formed and reads
 * continuation bytes without bounds checks.
 */
#include "lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace choicebench {

// Takes bytes from the buffer up to a line feed; when the buffer runs out without one, its bytes
// join the line and another read refills it. Example: a 10000-byte line is built from one whole
// 8192-byte read and part of the next.
LineReader::Status LineReader::next(std::string& line, int& error) {
  line.clear();
  bool any = false;  // bytes of this line seen (a final line may lack its line feed)
  for (;;) {
    if (pos_ < len_) {
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl != nullptr) {
        const char* end = static_cast<const char*>(nl);
        line.append(start, end);
        // The +1 steps over the line feed itself, so the next call starts on the following line.
        pos_ += static_cast<std::size_t>(end - start) + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Status::kLine;
      }
      line.append(start, len_ - pos_);
      any = true;
      // Marks the buffer empty so that the next pass of the loop goes straight to a read.
      pos_ = len_ = 0;
    }
    const ssize_t n = ::read(fd_, buf_, kBufferSize);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      error = errno;
      line.clear();
      return Status::kError;
    }
    // At end of file, unfinished bytes still form a last line; a trailing carriage return on that
    // line is kept, since only line-feed-terminated lines strip one.
    if (n == 0) return any ? Status::kLine : Status::kEnd;
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
  }
}

namespace {

// Decodes the code point at `s[i]` of valid UTF-8 and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // The lead byte picks the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
  // otherwise four. Example: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = U+00E9.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b(0) < 0x80) {
    len = 1;
    return b(0);
  }
  if (b(0) < 0xE0) {
    len = 2;
    return (char32_t{b(0)} & 0x1F) << 6 | (b(1) & 0x3F);
  }
  if (b(0) < 0xF0) {
    len = 3;
    return (char32_t{b(0)} & 0x0F) << 12 | (char32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
  }
  len = 4;
  return (char32_t{b(0)} & 0x07) << 18 | (char32_t{b(1)} & 0x3F) << 12 |
         (char32_t{b(2)} & 0x3F) << 6 | (b(3) & 0x3F);
}

// The Unicode White_Space property (25 code points).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Lead bytes 0xC0 and 0xC1, which could only start overlong forms, fall through to the
    // refusal, as do continuation bytes used as leads and bytes from 0xF5 up.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
    // Checked before any continuation byte is read, so a truncated sequence at the end is refused
    // without reading past the view.
    if (n - i < len) return false;
    const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    // Only the second byte has a narrowed range; the later bytes need only be continuation bytes.
    if (c1 < lo || c1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      const unsigned char ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  // Trailing characters are found by stepping back over continuation bytes (10xxxxxx) to a lead
  // byte, which only works on valid UTF-8.
  while (end > begin) {
    std::size_t start = end - 1;  // back to the lead byte of the last character
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    if (!is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  // A line made only of white space gives an empty view.
  return text.substr(begin, end - begin);
}

}  // namespace choicebench
