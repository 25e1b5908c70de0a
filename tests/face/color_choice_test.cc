// The colour-based subject picker: region, dominant colour, distance and the decision table.
#include "face/color_choice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tessary::face {
namespace {

// Test image stored as packed RGB, three bytes per pixel in row-major order, with every pixel
// starting as `fill`.
struct Image {
  std::uint32_t width, height;
  std::vector<std::uint8_t> pixels;
  // The buffer holds width·height·3 bytes, so a 40×40 image has 4800. The loop writes each pixel's
  // three channels in turn.
  Image(std::uint32_t w, std::uint32_t h, Rgb fill) : width(w), height(h), pixels(w * h * 3) {
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
      pixels[i] = fill.r, pixels[i + 1] = fill.g, pixels[i + 2] = fill.b;
    }
  }
  void set(std::uint32_t x, std::uint32_t y, Rgb c) {
    // Pixel (x, y) starts at byte (y·width + x)·3, with y widened to size_t first. In a row of
    // width 10, pixel (3, 2) starts at byte 69.
    auto* p = &pixels[(std::size_t{y} * width + x) * 3];
    p[0] = c.r, p[1] = c.g, p[2] = c.b;
  }
  // Paints the half-open rectangle x0 ≤ x < x1, y0 ≤ y < y1, so fill(15, 15, 25, 25) covers a
  // 10×10 square.
  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, Rgb c) {
    for (auto y = y0; y < y1; ++y)
      for (auto x = x0; x < x1; ++x) set(x, y, c);
  }
  RgbImageView view() const { return {pixels, width, height}; }
};

// The box is given in fractions of the image. It is scaled to pixels, then widened by half its
// width on the left and right and by half its height at the top and bottom. For "inside" on 64×32,
// the box spans x 16..32 and y 8..16; growing by 8 and by 4 gives {8, 4, 40, 20}. Negative edges
// clamp to 0, and the right and bottom edges clamp to the image size. Left and top are not clamped
// to it, so a box past the right edge gives left 88 beyond right 64, which is an empty region.
TEST(ColorRegion, GrowsTheBoxByHalfOnEachSideAndClipsToTheImage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::uint32_t W, H;
    double x, y, w, h;
    PixelRegion want;
  };
  // Positions too large for 32 bits, including infinity, saturate at this value instead of
  // wrapping.
  const std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  const Case cases[] = {
      {"inside", 64, 32, 0.25, 0.25, 0.25, 0.25, {8, 4, 40, 20}},
      {"zero width", 64, 32, 0.5, 0.25, 0.0, 0.25, {32, 4, 32, 20}},
      {"zero height", 64, 32, 0.25, 0.5, 0.25, 0.0, {8, 16, 40, 16}},
      {"right of the image", 64, 32, 1.5, 0.25, 0.25, 0.25, {88, 4, 64, 20}},
      {"below the image", 64, 32, 0.25, 1.5, 0.25, 0.25, {8, 44, 40, 32}},
      {"beyond the left and top edges", 64, 32, -0.125, -0.125, 0.25, 0.25, {0, 0, 16, 8}},
      {"left of the image", 64, 32, -0.5, 0.25, 0.25, 0.25, {0, 4, 0, 20}},
      {"far larger than the image", 64, 32, -1.0, -1.0, 3.0, 3.0, {0, 0, 64, 32}},
      {"NaN position takes the other operand", 64, 32, nan, nan, 0.25, 0.25, {0, 0, 64, 32}},
      {"NaN size", 64, 32, 0.25, 0.25, nan, nan, {0, 0, 64, 32}},
      {"infinite size", 64, 32, 0.25, 0.25, inf, inf, {0, 0, 64, 32}},
      {"left beyond the 32-bit range saturates", kMax, 1, 1e12, 0.0, 0.0, 1.0, {kMax, 0, kMax, 1}},
      {"infinite position saturates", 64, 32, inf, 0.25, 0.25, 0.25, {kMax, 4, 64, 20}},
      {"empty image", 0, 0, 0.25, 0.25, 0.25, 0.25, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const PixelRegion got = sample_region(c.W, c.H, c.x, c.y, c.w, c.h);
    // The region is printed in its field order: left, top, right, bottom.
    EXPECT_EQ(got, c.want) << c.what << ": got " << got.left << "," << got.top << "," << got.right
                           << "," << got.bottom;
  }
}

// Pixels are binned by the high nibble of each channel and reported at the bin's centre (nibble·16
// + 8), so 200, 150, 120 becomes C8, 98, 78. A pixel is skin, and skipped, when r ≥ 81, b ≤ g and
// 16 ≤ r − b ≤ 59; the cases probe each of these edges. The fullest bin wins, and on equal counts
// the larger packed colour wins.
TEST(DominantColor, SkinBandBinsAndTies) {
  struct Case {
    const char* what;
    std::vector<Rgb> pixels;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"warm but not skin (r - b = 80)", {{200, 150, 120}}, 0xC89878},
      {"skin", {{120, 100, 90}}, std::nullopt},
      {"skin at the lower edge of the band (r - b = 16)", {{90, 80, 74}}, std::nullopt},
      {"r - b = 15 counts", {{90, 80, 75}}, 0x585848},
      {"r - b = 59 is skin", {{150, 100, 91}}, std::nullopt},
      {"r - b = 60 counts", {{150, 100, 90}}, 0x986858},
      {"r below 81 counts", {{80, 60, 50}}, 0x583838},
      {"blue above green counts", {{200, 150, 160}}, 0xC898A8},
      {"equal counts: the higher bin wins", {{255, 0, 0}, {0, 0, 255}}, 0xF80808},
      {"red nibble 9 beats red nibble 8", {{0x80, 0, 0}, {0x90, 0, 0}}, 0x980808},
      {"the fuller bin wins over a higher one",
       {{0x80, 0, 0}, {0x80, 0, 0}, {0x90, 0, 0}},
       0x880808},
      {"skin does not count towards a tie",
       {{0x10, 0x20, 0x30}, {120, 100, 90}, {120, 100, 90}},
       0x182838},
      {"white", {{255, 255, 255}}, 0xF8F8F8},
      {"black", {{0, 0, 0}}, 0x080808},
  };
  for (const Case& c : cases) {
    // One row with one pixel per listed colour; the zero fill is overwritten everywhere.
    Image img(static_cast<std::uint32_t>(c.pixels.size()), 1, {});
    for (std::uint32_t i = 0; i < c.pixels.size(); ++i) img.set(i, 0, c.pixels[i]);
    const auto got = dominant_non_skin_color(img.view());
    // Presence is asserted first so that a missing result is never dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->packed(), *c.want) << c.what << ": got " << color_hex(*got);
    }
  }
}

TEST(DominantColor, EmptyAndShortBuffersGiveNone) {
  // Thirty zero bytes are exactly ten black pixels. Black is not skin, so the ten-by-one view
  // yields a colour, while a zero dimension yields none.
  const std::vector<std::uint8_t> bytes(30, 0);
  EXPECT_FALSE(dominant_non_skin_color({bytes, 0, 10}));
  EXPECT_FALSE(dominant_non_skin_color({bytes, 10, 0}));
  EXPECT_FALSE(dominant_non_skin_color({bytes, 11, 1}));  // buffer too short for 11 pixels
  EXPECT_TRUE(dominant_non_skin_color({bytes, 10, 1}));
}

TEST(DominantColor, SamplesOnlyTheGrownRegion) {
  // 40×40 of blue with a red 10×10 square at (15,15); the box (0.4,0.4,0.1,0.1) grows to
  // columns and rows 14..21, mostly red. Far away the blue dominates.
  Image img(40, 40, {0, 0, 255});
  img.fill(15, 15, 25, 25, {255, 0, 0});
  auto near = sample_dominant_color(img.view(), 0.4, 0.4, 0.1, 0.1);
  ASSERT_TRUE(near);
  EXPECT_EQ(color_hex(*near), "#f80808");
  // The far box spans pixels 2..6 in each direction and grows to 0..8, which is all blue, so
  // blue's bin wins.
  auto far = sample_dominant_color(img.view(), 0.05, 0.05, 0.1, 0.1);
  ASSERT_TRUE(far);
  EXPECT_EQ(color_hex(*far), "#0808f8");
  // A zero-width box grows by zero and leaves an empty region, which gives no colour.
  EXPECT_FALSE(sample_dominant_color(img.view(), 0.4, 0.4, 0.0, 0.1));
  // At x = 1.2 the box starts at pixel 48 and grows to a left edge of 46, while its right edge is
  // clipped to 40, so the region is empty.
  EXPECT_FALSE(sample_dominant_color(img.view(), 1.2, 0.4, 0.1, 0.1));
  // An all-skin region gives none.
  Image skin(8, 8, {120, 100, 90});
  // The box covers pixels 2..6 and grows to the whole 8×8 image. All of it is in the skin band, so
  // no bin gets a count.
  EXPECT_FALSE(sample_dominant_color(skin.view(), 0.25, 0.25, 0.5, 0.5));
}

// The distance is the redmean colour distance plus a penalty of 5 for every count below 20. In the
// first case, 88,18,18 and 90,18,18 differ only in red, by 8, with a mean red of 140. That gives
// (2 + 140/256)·64 = 163, whose square root is 12.767. A count of 12 adds (20 − 12)·5 = 40, giving
// 52.767.
TEST(ClusterDistance, WorkedExamplesPenaltyAndHighBits) {
  const Rgb dom{136, 24, 24};
  EXPECT_NEAR(cluster_distance(dom, {0x901818, 30}), 12.767f, 1e-3);
  EXPECT_NEAR(cluster_distance(dom, {0x901818, 12}), 52.767f, 1e-3);
  // Red falls by 112 and blue rises by 112, with a mean red of 80. That gives (2 + 80/256)·12544 +
  // (2 + 175/256)·12544 = 62671, whose root is 250.342.
  EXPECT_NEAR(cluster_distance(dom, {0x181888, 25}), 250.342f, 1e-3);
  EXPECT_EQ(cluster_distance(dom, {0x881818, 20}), 0.0f);
  // Identical colours with count 0 leave only the full penalty, 20·5 = 100. A count of −5 gives
  // 25·5 = 125.
  EXPECT_EQ(cluster_distance(dom, {0x881818, 0}), 100.0f);
  EXPECT_EQ(cluster_distance(dom, {0x881818, -5}), 125.0f);
  // Bits above 23 are ignored, whether set in a positive or a negative colour.
  EXPECT_EQ(cluster_distance(dom, {0x7F00000000881818, 20}), 0.0f);
  EXPECT_EQ(cluster_distance(dom, {static_cast<std::int64_t>(0xFF00000000881818ULL), 20}), 0.0f);
  // 20 − count for the smallest count exceeds the signed range; the penalty is still finite.
  const float huge = cluster_distance(dom, {0x881818, std::numeric_limits<std::int64_t>::min()});
  EXPECT_TRUE(std::isfinite(huge));
  // 20 − INT64_MIN is 2^63 + 20. The expected value takes this through double, then float, and
  // multiplies by 5 in single precision.
  EXPECT_EQ(huge, static_cast<float>(9223372036854775828.0) * 5.0f);
  // Counts at or above 20 carry no penalty, however large they are.
  EXPECT_EQ(cluster_distance(dom, {0x881818, std::numeric_limits<std::int64_t>::max()}), 0.0f);
}

// A cluster at green distance `dg` from the sample and `count` samples scores exactly
// 2·dg + penalty (the redmean distance of a pure green difference is √(4·dg²)).
KitCluster at(Rgb s, int dg, std::int64_t count = 20) {
  // Only green moves. The sample's green is 8 and the largest step used is 120, so the uint8
  // result stays within 8..128. The default count of 20 is the smallest that adds no penalty.
  return {static_cast<std::int64_t>((Rgb{s.r, static_cast<std::uint8_t>(s.g + dg), s.b}).packed()),
          count};
}

TEST(ColorPicker, DecisionTable) {
  // Every case compares against this sample, the centre of the highest red bin.
  const Rgb s{0xF8, 0x08, 0x08};
  // Each listed subject is scored through its category's clusters. A candidate with no category,
  // or whose category's cluster list is empty or absent, is left unscored.
  struct Cand {
    std::int64_t sid;
    std::optional<std::int64_t> cat;  // none: no category
  };
  struct Case {
    const char* what;
    std::vector<Cand> cands;
    KitClusterMap clusters;
    std::optional<std::int64_t> want;
    PickRule rule;
    float best, second;  // checked when scored
  };
  // Each category scores as the nearest of its clusters. Across the cases the decision runs in
  // this order. Fewer than two scored candidates gives kNoClusters or kOnlyOneHasClusters. A best
  // score of 0 picks by exact match. A best above 120 gives none. Otherwise a margin of at least
  // 30 picks, then a ratio of at least 1.6 picks, and anything else gives none. In "margin 29",
  // at(s, 32, 17) scores 64 + 15 = 79 against 50.
  const Case cases[] = {
      {"exact match beats any runner-up",
       {{1, 10}, {2, 20}},
       {{10, {{0xF80808, 25}}}, {20, {at(s, 1)}}},
       1,
       PickRule::kExactMatch,
       0,
       2},
      {"margin exactly 30 picks",
       {{1, 10}, {2, 20}},
       {{10, {{0xF80808, 10}}}, {20, {at(s, 40)}}},
       1,
       PickRule::kMargin,
       50,
       80},
      {"margin 29, ratio 1.58: none",
       {{1, 10}, {2, 20}},
       {{10, {{0xF80808, 10}}}, {20, {at(s, 32, 17)}}},
       std::nullopt,
       PickRule::kRatioAndMarginTooSmall,
       50,
       79},
      {"60 against 96 picks",
       {{1, 10}, {2, 20}},
       {{10, {at(s, 30)}}, {20, {at(s, 48)}}},
       1,
       PickRule::kMargin,
       60,
       96},
      {"ratio alone: 40 against 64",
       {{1, 10}, {2, 20}},
       {{10, {at(s, 20)}}, {20, {at(s, 32)}}},
       1,
       PickRule::kRatio,
       40,
       64},
      {"ratio alone: 20 against 32 (1.6 in single precision)",
       {{1, 10}, {2, 20}},
       {{10, {at(s, 10)}}, {20, {at(s, 16)}}},
       1,
       PickRule::kRatio,
       20,
       32},
      {"ratio just below 1.6: none",
       {{1, 10}, {2, 20}},
       {{10, {at(s, 20)}}, {20, {at(s, 31)}}},
       std::nullopt,
       PickRule::kRatioAndMarginTooSmall,
       40,
       62},
      {"100 against 125: none",
       {{1, 10}, {2, 20}},
       {{10, {at(s, 50)}}, {20, {at(s, 50, 15)}}},
       std::nullopt,
       PickRule::kRatioAndMarginTooSmall,
       100,
       125},
      {"winner 121: none despite a large margin",
       {{1, 10}, {2, 20}},
       {{10, {at(s, 48, 15)}}, {20, {at(s, 120)}}},
       std::nullopt,
       PickRule::kWinnerTooFar,
       121,
       240},
      {"winner exactly 120 goes on",
       {{1, 10}, {2, 20}},
       {{10, {at(s, 60)}}, {20, {at(s, 96)}}},
       1,
       PickRule::kMargin,
       120,
       192},
      {"the later candidate can win",
       {{1, 10}, {2, 20}},
       {{10, {at(s, 120)}}, {20, {at(s, 10)}}},
       2,
       PickRule::kMargin,
       20,
       240},
      {"nearest cluster of a category counts",
       {{1, 10}, {2, 20}},
       {{10, {at(s, 120), at(s, 10), at(s, 60)}}, {20, {at(s, 40)}}},
       1,
       PickRule::kMargin,
       20,
       80},
      {"single scored candidate at distance 0: none",
       {{1, 10}},
       {{10, {{0xF80808, 20}}}},
       std::nullopt,
       PickRule::kOnlyOneHasClusters,
       0,
       0},
      {"one with clusters, one without category",
       {{1, 10}, {2, std::nullopt}},
       {{10, {{0xF80808, 20}}}},
       std::nullopt,
       PickRule::kOnlyOneHasClusters,
       0,
       0},
      {"no candidate has clusters",
       {{1, 10}, {2, 20}, {3, std::nullopt}},
       {{10, {}}},
       std::nullopt,
       PickRule::kNoClusters,
       0,
       0},
      {"no candidates", {}, {}, std::nullopt, PickRule::kNoClusters, 0, 0},
      {"three candidates, one without category",
       {{1, 10}, {2, std::nullopt}, {3, 30}},
       {{10, {at(s, 40)}}, {30, {at(s, 10)}}},
       3,
       PickRule::kMargin,
       20,
       80},
      {"same category twice: tie, none",
       {{1, 10}, {2, 10}},
       {{10, {at(s, 10)}}},
       std::nullopt,
       PickRule::kRatioAndMarginTooSmall,
       20,
       20},
      {"same category twice at 0: the first is picked",
       {{1, 10}, {2, 10}},
       {{10, {{0xF80808, 20}}}},
       1,
       PickRule::kExactMatch,
       0,
       0},
      {"a candidate listed twice is its own runner-up",
       {{1, 10}, {1, 10}, {2, 20}},
       {{10, {at(s, 10)}}, {20, {at(s, 100)}}},
       std::nullopt,
       PickRule::kRatioAndMarginTooSmall,
       20,
       20},
      {"a candidate listed twice at 0 is picked",
       {{1, 10}, {1, 10}},
       {{10, {{0xF80808, 20}}}},
       1,
       PickRule::kExactMatch,
       0,
       0},
      {"a runner-up after the winner is kept when nearer",
       {{1, 10}, {2, 20}, {3, 30}},
       {{10, {at(s, 10)}}, {20, {at(s, 100)}}, {30, {at(s, 12)}}},
       std::nullopt,
       PickRule::kRatioAndMarginTooSmall,
       20,
       24},
      {"high colour bits ignored",
       {{1, 10}, {2, 20}},
       {{10, {{0x7F0000F80808, 20}}}, {20, {at(s, 40)}}},
       1,
       PickRule::kExactMatch,
       0,
       80},
      {"negative count: penalty beyond 100",
       {{1, 10}, {2, 20}},
       {{10, {{0xF80808, -5}}}, {20, {at(s, 2)}}},
       2,
       PickRule::kMargin,
       4,
       125},
      {"smallest count: finite penalty",
       {{1, 10}, {2, 20}},
       {{10, {{0xF80808, std::numeric_limits<std::int64_t>::min()}}}, {20, {at(s, 2)}}},
       2,
       PickRule::kMargin,
       4,
       static_cast<float>(9223372036854775828.0) * 5.0f},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> sids;
    CategoryMap cats;
    // A candidate without a category is left out of the map, but its id still goes into the list.
    for (const Cand& cand : c.cands) {
      sids.push_back(cand.sid);
      if (cand.cat) cats[cand.sid] = *cand.cat;
    }
    const ColorPick got = pick_by_sampled_color(s, sids, cats, c.clusters);
    EXPECT_EQ(got.subject_id, c.want) << c.what;
    EXPECT_EQ(got.rule, c.rule) << c.what;
    // The expected best is checked only when something was scored, and the runner-up only when at
    // least two were; this matches the zeros the table gives for the other cases.
    if (!got.scored.empty()) {
      EXPECT_FLOAT_EQ(got.best, c.best) << c.what;
    }
    if (got.scored.size() > 1) {
      EXPECT_FLOAT_EQ(got.second, c.second) << c.what;
    }
  }
}

TEST(ColorPicker, ReportsScoredAndUnscoredCandidates) {
  const Rgb s{0xF8, 0x08, 0x08};
  const std::vector<std::int64_t> sids{5, 6, 7, 8};
  const CategoryMap cats{{5, 50}, {6, 60}, {8, 80}};  // 7 has no category
  // Subject 6's category has an empty cluster list and 7 has no category, so only 5 and 8 are
  // scored. The unscored ids are reported in candidate order.
  const KitClusterMap clusters{{50, {at(s, 10)}}, {60, {}}, {80, {at(s, 100)}}};
  const ColorPick p = pick_by_sampled_color(s, sids, cats, clusters);
  ASSERT_EQ(p.scored.size(), 2u);
  EXPECT_EQ(p.scored[0].subject_id, 5);
  EXPECT_EQ(p.scored[0].category_id, 50);
  EXPECT_EQ(p.scored[1].subject_id, 8);
  EXPECT_EQ(p.no_clusters, (std::vector<std::int64_t>{6, 7}));
  EXPECT_EQ(p.winner, 5);
  // Subject 5 scores 2·10 = 20 and subject 8 scores 2·100 = 200, so the margin is 180 and the
  // ratio is 200 / 20 = 10.
  EXPECT_FLOAT_EQ(p.margin(), 180.0f);
  EXPECT_FLOAT_EQ(p.ratio(), 10.0f);
  EXPECT_EQ(p.subject_id, 5);
  EXPECT_EQ(color_hex(*p.sampled), "#f80808");
}

TEST(ColorPicker, WholeRuleOnAnImage) {
  // A red shirt around the box; team 10 wears red, team 20 blue.
  Image img(40, 40, {0, 0, 255});
  // The red square spans pixels 10..30. The box at 0.375 with size 0.25 covers 15..25 and grows by
  // 5 to exactly 10..30, so the sample is the red bin F80808.
  img.fill(10, 10, 30, 30, {255, 0, 0});
  const std::vector<std::int64_t> sids{1, 2};
  // Subject 2 is in category 10, the red one. Its cluster lies about 23 from the sample, against
  // about 553 for blue, far beyond the margin of 30.
  const CategoryMap cats{{1, 20}, {2, 10}};
  const KitClusterMap clusters{{10, {{0xFF0000, 30}}}, {20, {{0x0000FF, 30}}}};
  const ColorPick p =
      pick_subject_by_color(img.view(), sids, cats, clusters, 0.375, 0.375, 0.25, 0.25);
  EXPECT_EQ(p.subject_id, 2);
  EXPECT_EQ(p.rule, PickRule::kMargin);
  // A box whose region collapses names nobody: no sample.
  const ColorPick none = pick_subject_by_color(img.view(), sids, cats, clusters, 0.5, 0.5, 0, 0.1);
  EXPECT_FALSE(none.subject_id);
  EXPECT_EQ(none.rule, PickRule::kNoSample);
  EXPECT_FALSE(none.sampled);
}

}  // namespace
}  // namespace tessary::face
