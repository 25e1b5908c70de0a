// The value rules the readers of settings share.
#include "db/setting_values.h"

#include <gtest/gtest.h>

namespace tessary::db {
namespace {

using Opt = std::optional<std::string>;
// No value at all, as opposed to the empty string; both give the fallback in these tests.
const Opt kAbsent = std::nullopt;

TEST(SettingValues, DecimalNumbers) {
  struct Case {
    Opt value;
    double fallback;
    double want;
  };
  // Accepted: an optional sign, a leading dot and an exponent. The fallback is returned for
  // surrounding spaces, a decimal comma, NaN, inf, hex, a lone sign and a doubled sign.
  const Case cases[] = {
      {"0.65", 0.25, 0.65},  {"1", 0.25, 1.0}, {"+0.5", 0.25, 0.5},   {"-0.1", 0.0, -0.1},
      {"2e-1", 0.0, 0.2},    {".5", 0.0, 0.5}, {" 0.65", 0.25, 0.25}, {"0.65 ", 0.25, 0.25},
      {"0,65", 0.45, 0.45},  {"", 0.7, 0.7},   {"abc", 0.7, 0.7},     {"NaN", 0.7, 0.7},
      {"inf", 0.7, 0.7},     {"+", 0.7, 0.7},  {"+-1", 0.7, 0.7},     {"0x10", 0.7, 0.7},
      {kAbsent, 0.25, 0.25},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(decimal_setting(c.value, c.fallback), c.want) << c.value.value_or("<absent>");
  }
  // min_bbox_pct_of_largest: fallback 0, limited to 0..1.
  EXPECT_DOUBLE_EQ(decimal_setting_clamped(Opt("1.7"), 0, 0, 1), 1.0);
  // Clamping applies to a parsed value; the unreadable "x" gets the fallback 0, which already lies
  // in 0..1.
  EXPECT_DOUBLE_EQ(decimal_setting_clamped(Opt("-2"), 0, 0, 1), 0.0);
  EXPECT_DOUBLE_EQ(decimal_setting_clamped(Opt("0.6"), 0, 0, 1), 0.6);
  EXPECT_DOUBLE_EQ(decimal_setting_clamped(Opt("x"), 0, 0, 1), 0.0);
}

// The detection run's thresholds: the same syntax read as 32-bit floats, so a value beyond
// their range is unreadable too.
TEST(SettingValues, Float32Numbers) {
  struct Case {
    Opt value;
    float fallback;
    float want;
  };
  // "3e38" fits a float and is kept, while "1e39" and "-1e39" overflow it and give their fallbacks
  // 0.45 and 0.
  const Case cases[] = {
      {"0.65", 0.25f, 0.65f}, {"+.9", 0.45f, 0.9f},  {"5e-1", 0.25f, 0.5f},   {"3e38", 0.f, 3e38f},
      {"1e39", 0.45f, 0.45f}, {"-1e39", 0.f, 0.f},   {" 0.85", 0.45f, 0.45f}, {"NaN", 0.45f, 0.45f},
      {"inf", 0.7f, 0.7f},    {"0,9", 0.45f, 0.45f}, {"", 0.25f, 0.25f},      {kAbsent, 0.7f, 0.7f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f32_setting(c.value, c.fallback), c.want) << c.value.value_or("<absent>");
  }
}

TEST(SettingValues, PreviewDimAndQuality) {
  struct Case {
    Opt value;
    std::uint32_t dim;
    std::uint8_t quality;
  };
  // One string feeds both readers. Size: unreadable or beyond 32 bits gives 2048, and readable
  // values are held to 1024..4096, so 800 gives 1024. Quality: above 255 gives 80, and readable
  // values are held to 60..95, so 10 gives 60 and 200 gives 95. "0085" reads as 85, and unlike
  // decimals, spaces around the value are accepted.
  const Case cases[] = {
      {kAbsent, 2048, 80},      {"1600", 1600, 80}, {"+2560", 2560, 80}, {" 2048", 2048, 80},
      {"2048 ", 2048, 80},      {"800", 1024, 80},  {"10", 1024, 60},    {"200", 1024, 95},
      {"255", 1024, 95},        {"256", 1024, 80},  {"300", 1024, 80},   {"4294967295", 4096, 80},
      {"4294967296", 2048, 80}, {"-1", 2048, 80},   {"", 2048, 80},      {"+", 2048, 80},
      {"2048.0", 2048, 80},     {"0", 1024, 60},    {"0085", 1024, 85},  {"++85", 2048, 80},
  };
  for (const auto& c : cases) {
    const std::string label = c.value.value_or("<absent>");
    EXPECT_EQ(preview_dim_setting(c.value), c.dim) << label;
    EXPECT_EQ(preview_quality_setting(c.value), c.quality) << label;
  }
}

TEST(SettingValues, Switches) {
  struct Case {
    Opt value;
    bool disable_switch;
    bool references_v2;
  };
  // The disable switch is on only when the setting is absent, "1", or true in any letter case.
  // References v2 is off only for exactly "0", "off" or "false" in lowercase.
  const Case cases[] = {
      {kAbsent, true, true},   {"1", true, true},      {"true", true, true}, {"TRUE", true, true},
      {"True", true, true},    {"no", false, true},    {"0", false, false},  {"off", false, false},
      {"false", false, false}, {"False", false, true}, {"OFF", false, true}, {"", false, true},
      {" true", false, true},
  };
  for (const auto& c : cases) {
    const std::string label = c.value.value_or("<absent>");
    EXPECT_EQ(disable_switch_setting(c.value), c.disable_switch) << label;
    EXPECT_EQ(references_v2_setting(c.value), c.references_v2) << label;
  }
  // Only the exact lowercase global selects the global scope; anything else, including Global and
  // an absent value, gives kJob.
  EXPECT_EQ(match_scope_setting(Opt("global")), MatchScope::kGlobal);
  EXPECT_EQ(match_scope_setting(Opt("Global")), MatchScope::kJob);
  EXPECT_EQ(match_scope_setting(kAbsent), MatchScope::kJob);
}

}  // namespace
}  // namespace tessary::db
