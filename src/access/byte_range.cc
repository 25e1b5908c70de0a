/*
 * Turns a Range header value into one ByteRange for a file of `size` bytes, clamping the end to
 * the file and falling back to the whole file for anything it does not parse.
 */
#include "access/byte_range.h"

#include <charconv>
#include <optional>

namespace tessary::access {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses the whole text as a decimal number: empty text, any non-digit or a value past the uint64
// range (from_chars reports out of range) gives nullopt, which callers turn into "whole file".
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

ByteRange parse_byte_range(std::string_view header, std::uint64_t size) {
  ByteRange whole;
  header = trim(header);
  if (!header.starts_with("bytes=")) return whole;
  std::string_view spec = trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  auto first_text = trim(spec.substr(0, dash));
  auto last_text = trim(spec.substr(dash + 1));

  if (first_text.empty()) {
    // The last n bytes.
    auto n = number(last_text);
    if (!n) return whole;
    // "bytes=-0" asks for nothing and an empty file has no last bytes, so both are unsatisfiable.
    if (*n == 0 || size == 0) return {ByteRange::kUnsatisfiable};
    // Example: size 1000 with "bytes=-200" gives 800..999, while "bytes=-5000" is clamped to
    // 0..999.
    std::uint64_t count = *n < size ? *n : size;
    return {ByteRange::kPart, size - count, size - 1};
  }
  auto first = number(first_text);
  if (!first) return whole;
  // The end defaults to the last byte and is clamped to it: size 1000 with "bytes=500-" gives
  // 500..999, and with "bytes=0-5000" gives 0..999.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto l = number(last_text);
    if (!l || *l < *first) return whole;
    if (*l < last) last = *l;
  }
  // Tested after the end is clamped, so "bytes=1000-" on 1000 bytes, or any start on an empty
  // file, is unsatisfiable; "bytes=5-3" was already ignored as malformed.
  if (*first >= size) return {ByteRange::kUnsatisfiable};
  return {ByteRange::kPart, *first, last};
}

}  // namespace tessary::access
