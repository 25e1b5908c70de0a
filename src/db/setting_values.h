// How the readers of settings turn a stored text into a value. A reader takes the value of
// its key (empty when the row is absent or NULL) and applies its fallback when the text
// does not parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::db {

// A decimal number spelled by the whole text ("0.65", "+1", "2e-1"); spaces, a comma or
// anything else that is not a finite number gives nothing.
std::optional<double> parse_decimal(std::string_view text);

// The same syntax read as a 32-bit float; a value beyond the float range gives nothing.
std::optional<float> parse_f32(std::string_view text);

// A 32-bit float setting, parsed exactly as stored (no trimming), with its fallback for an
// absent, NULL, unparsable or non-finite value.
float f32_setting(const std::optional<std::string>& value, float fallback);

// A whole number: digits with an optional leading '+', within the type's range.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint8_t> parse_u8(std::string_view text);

// A decimal setting with its fallback for an absent, NULL or unparsable value.
double decimal_setting(const std::optional<std::string>& value, double fallback);

// As above, then limited to lo..hi.
double decimal_setting_clamped(const std::optional<std::string>& value, double fallback, double lo,
                               double hi);

// catalog_preview_dim: a u32 limited to 1024..4096; 2048 otherwise.
std::uint32_t preview_dim_setting(const std::optional<std::string>& value);
inline constexpr std::uint32_t kDefaultPreviewDim = 2048;

// catalog_preview_quality: a whole number 0..255 limited to 60..95; 80 otherwise.
std::uint8_t preview_quality_setting(const std::optional<std::string>& value);
inline constexpr std::uint8_t kDefaultPreviewQuality = 80;

// The disable_* switches: on when absent or NULL; when present, on only for "1" or "true"
// in any letter case.
bool disable_switch_setting(const std::optional<std::string>& value);

// references_v2_enabled: on unless the value is exactly "0", "off" or "false".
bool references_v2_setting(const std::optional<std::string>& value);

// match_scope: "global", or "job" for anything else.
enum class MatchScope { kJob, kGlobal };
MatchScope match_scope_setting(const std::optional<std::string>& value);

}  // namespace tessary::db
