/*
 * Turns stored setting text into numbers, switches and a scope. Two internal helpers do the
 * parsing: parse_unsigned reads whole numbers up to a bound, and parse_finite wraps from_chars for
 * floating types and rejects non-finite results. The public parsers build on them. Each *_setting
 * reader maps an absent value or a parse failure to its fallback, and some then clamp the result
 * to a range.
 */
#include "db/setting_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tessary::db {
namespace {

// Digits with an optional leading '+', no sign or blank anywhere else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // A lone "+" becomes empty and is refused below; "++5" fails at the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    // Checking after every digit keeps v at or below max (at most the u32 limit), so v * 10 + 9
    // can never overflow 64 bits. "4294967296" as a u32 fails on its last digit. Leading zeros are
    // accepted: "007" gives 7.
    if (v > max) return std::nullopt;
  }
  return v;
}

bool iequals(std::string_view a, std::string_view b) {
  // The four-iterator std::equal returns false on differing lengths. Only ASCII letters are
  // folded.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A finite number spelled by the whole text, in the type asked for.
template <class T>
std::optional<T> parse_finite(std::string_view text) {
  // from_chars takes no leading '+'; one is allowed in front of a digit or a point.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars would accept "-1" after the '+' is stripped, so "+-1" and "++1" are refused here;
    // "+.5" still parses.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T v = 0;
  // from_chars takes no leading blanks or hex prefix, and reports a value beyond the type's range
  // as an error. For a float, "1e39" gives nothing.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text such as "1.5x" or "1,5". isfinite refuses the "inf" and
  // "nan" spellings that from_chars does parse.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  return parse_finite<double>(text);
}

std::optional<float> parse_f32(std::string_view text) {
  return parse_finite<float>(text);
}

float f32_setting(const std::optional<std::string>& value, float fallback) {
  if (!value) return fallback;
  return parse_f32(*value).value_or(fallback);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto v = parse_unsigned(text, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint8_t> parse_u8(std::string_view text) {
  auto v = parse_unsigned(text, std::numeric_limits<std::uint8_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

double decimal_setting(const std::optional<std::string>& value, double fallback) {
  if (!value) return fallback;
  return parse_decimal(*value).value_or(fallback);
}

double decimal_setting_clamped(const std::optional<std::string>& value, double fallback, double lo,
                               double hi) {
  return std::clamp(decimal_setting(value, fallback), lo, hi);
}

std::uint32_t preview_dim_setting(const std::optional<std::string>& value) {
  auto v = value ? parse_u32(*value) : std::nullopt;
  if (!v) return kDefaultPreviewDim;
  // "500" gives 1024 and "9000" gives 4096; "-5" does not parse and gives 2048.
  return std::clamp<std::uint32_t>(*v, 1024, 4096);
}

std::uint8_t preview_quality_setting(const std::optional<std::string>& value) {
  auto v = value ? parse_u8(*value) : std::nullopt;
  if (!v) return kDefaultPreviewQuality;
  // "30" gives 60. "300" does not fit a u8, so it gives the default 80, not 95.
  return std::clamp<std::uint8_t>(*v, 60, 95);
}

bool disable_switch_setting(const std::optional<std::string>& value) {
  if (!value) return true;
  // "TRUE" is on; "yes", "0" and an empty text are off.
  return *value == "1" || iequals(*value, "true");
}

bool references_v2_setting(const std::optional<std::string>& value) {
  if (!value) return true;
  // The match is exact: "OFF" or " 0" leave the setting on.
  return !(*value == "0" || *value == "off" || *value == "false");
}

MatchScope match_scope_setting(const std::optional<std::string>& value) {
  // Case-sensitive: "Global" gives kJob.
  return value && *value == "global" ? MatchScope::kGlobal : MatchScope::kJob;
}

}  // namespace tessary::db
