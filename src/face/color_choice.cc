/*
 * Implements the colour picker from sampling to decision. sample_region grows the box by half its
 * size and clips it to the image. A 4096-bin histogram with 16 levels per channel gives the
 * region's dominant non-skin colour. Each candidate's score is its smallest cluster_distance, a
 * redmean distance plus a penalty for thinly sampled clusters. pick_by_sampled_color tracks the
 * best and second-best scores in one pass, then applies the rules in a fixed order. Only the
 * exact-match, margin and ratio rules set subject_id.
 */
#include "face/color_choice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tessary::face {
namespace {

// 16 levels for each of three channels: 16 × 16 × 16 = 4096.
constexpr std::size_t kBins = 4096;

// double → u32 by truncation toward zero; NaN and negatives give 0, values beyond the range
// saturate (a plain cast of such values is undefined behaviour).
std::uint32_t saturating_u32(double v) {
  // Written as a negated comparison so NaN, for which every comparison is false, also returns 0.
  if (!(v > 0.0)) return 0;
  if (v >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// E.g. (180, 140, 130) is skin: channels fall, r − b = 50 lies in 16..59, r ≥ 81; (180, 140, 100)
// is not, since r − b = 80.
bool is_skin(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const int rb = int{r} - int{b};
  return r > g && g > b && rb >= 16 && rb < 60 && r >= 81;
}

Rgb unpack(std::int64_t color) {
  // Through u64 so that a negative colour keeps its low 24 bits.
  const auto c = static_cast<std::uint64_t>(color);
  return {static_cast<std::uint8_t>((c >> 16) & 255), static_cast<std::uint8_t>((c >> 8) & 255),
          static_cast<std::uint8_t>(c & 255)};
}

// 5 × max(0, 20 − count) in single precision. 20 − count overflows a signed 64-bit integer
// for counts near its minimum; for count < 20 the true difference lies in 1..2^63 + 20, which
// unsigned 64-bit arithmetic holds exactly.
float sample_penalty(std::int64_t count) {
  if (count >= 20) return 0.0f;
  // E.g. count 12: 20 − 12 = 8 missing samples, penalty 40.
  const std::uint64_t missing = 20u - static_cast<std::uint64_t>(count);
  return static_cast<float>(missing) * 5.0f;
}

bool holds_pixels(const RgbImageView& image) {
  // The factors are widened before multiplying, so the product is not formed in 32-bit unsigned
  // arithmetic.
  const std::size_t needed =
      static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3;
  return image.width > 0 && image.height > 0 && image.pixels.size() >= needed;
}

// The histogram walk of `dominant_non_skin_color` over columns [left, right) and rows
// [top, bottom) of an image whose rows are `stride` bytes apart; read in place.
std::optional<Rgb> dominant_in(const std::uint8_t* pixels, std::size_t stride, PixelRegion region) {
  if (region.empty()) return std::nullopt;
  std::vector<std::uint32_t> counts(kBins, 0);
  for (std::uint32_t row = region.top; row < region.bottom; ++row) {
    // The row offset is row × stride; left × 3 then skips to the first sampled column.
    const std::uint8_t* p = pixels + row * stride + std::size_t{region.left} * 3;
    for (std::uint32_t col = region.left; col < region.right; ++col, p += 3) {
      const std::uint8_t r = p[0], g = p[1], b = p[2];
      if (is_skin(r, g, b)) continue;
      std::uint32_t& c =
          counts[(std::size_t{r} >> 4) * 256 + (std::size_t{g} >> 4) * 16 + (b >> 4)];
      // Saturates at the maximum so a huge region cannot wrap a bin back to zero.
      if (c != std::numeric_limits<std::uint32_t>::max()) ++c;
    }
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < kBins; ++i) {
    // >= lets a later bin with an equal count win, so ties go to the higher index.
    if (counts[i] >= counts[best]) best = i;
  }
  // All counts are zero only when every pixel in the region was skin.
  if (counts[best] == 0) return std::nullopt;
  // The bin's centre: index 3119 → (12·16 + 8, 2·16 + 8, 15·16 + 8) = (200, 40, 248).
  return Rgb{static_cast<std::uint8_t>((best >> 8) * 16 + 8),
             static_cast<std::uint8_t>(((best >> 4) & 15) * 16 + 8),
             static_cast<std::uint8_t>((best & 15) * 16 + 8)};
}

}  // namespace

std::string color_hex(Rgb c) {
  char buf[8];
  // Eight bytes hold "#", six digits and the terminator; each byte prints as exactly two hex
  // digits.
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

PixelRegion sample_region(std::uint32_t width, std::uint32_t height, double x, double y, double w,
                          double h) {
  const double W = width, H = height;
  const double hw = w * 0.5, hh = h * 0.5;
  // fmax/fmin take the other operand when one is NaN.
  PixelRegion r;
  // E.g. width 1000, x = 0.5, w = 0.25: left = 0.375 × 1000 = 375 and right = min(0.875, 1) × 1000
  // = 875; a NaN edge falls to 0 or 1, spanning the whole image.
  r.left = saturating_u32(std::fmax(x - hw, 0.0) * W);
  r.top = saturating_u32(std::fmax(y - hh, 0.0) * H);
  r.right = saturating_u32(std::fmin((x + w) + hw, 1.0) * W);
  r.bottom = saturating_u32(std::fmin((y + h) + hh, 1.0) * H);
  return r;
}

std::optional<Rgb> dominant_non_skin_color(const RgbImageView& image) {
  if (!holds_pixels(image)) return std::nullopt;
  // Rows are packed, so the stride is exactly width × 3 bytes.
  return dominant_in(image.pixels.data(), std::size_t{image.width} * 3,
                     {0, 0, image.width, image.height});
}

std::optional<Rgb> sample_dominant_color(const RgbImageView& image, double x, double y, double w,
                                         double h) {
  if (!holds_pixels(image)) return std::nullopt;
  PixelRegion region = sample_region(image.width, image.height, x, y, w, h);
  // The clipping above keeps right and bottom within the image; this only guards the reads.
  region.right = std::min(region.right, image.width);
  region.bottom = std::min(region.bottom, image.height);
  return dominant_in(image.pixels.data(), std::size_t{image.width} * 3, region);
}

float redmean_distance(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t ra = (a >> 16) & 255, ga = (a >> 8) & 255, ba = a & 255;
  const std::uint32_t rb = (b >> 16) & 255, gb = (b >> 8) & 255, bb = b & 255;
  // Red is weighted (512 + rmean) / 256, green 4 and blue (767 − rmean) / 256, all in integers.
  // E.g. pure red against black gives dr = 255 and rmean = 127. That yields (65025 × 639) >> 8 =
  // 162308 and a distance of about 402.9.
  const std::uint32_t rmean = (ra + rb) >> 1;
  const std::uint32_t dr = ra > rb ? ra - rb : rb - ra;
  const std::uint32_t dg = ga > gb ? ga - gb : gb - ga;
  const std::uint32_t db = ba > bb ? ba - bb : bb - ba;
  // At most 65025 × 767 per term: the sum stays below 650,000.
  const std::uint32_t d =
      ((dr * dr * (512 + rmean)) >> 8) + 4 * dg * dg + ((db * db * (767 - rmean)) >> 8);
  return std::sqrt(static_cast<float>(d));
}

float cluster_distance(Rgb sampled, const KitCluster& cluster) {
  // unpack keeps only the low 24 bits of the stored colour before comparing.
  return redmean_distance(sampled.packed(), unpack(cluster.color_rgb).packed()) +
         sample_penalty(cluster.sample_count);
}

ColorPick pick_by_sampled_color(std::optional<Rgb> sampled,
                                std::span<const std::int64_t> candidates,
                                const CategoryMap& categories, const KitClusterMap& clusters) {
  ColorPick pick;
  pick.sampled = sampled;
  if (!sampled) {
    pick.rule = PickRule::kNoSample;
    return pick;
  }
  bool have_second = false;
  for (const std::int64_t sid : candidates) {
    const auto cat = categories.find(sid);
    // A subject with no category is handled like a category without clusters.
    const auto found = cat == categories.end() ? clusters.end() : clusters.find(cat->second);
    if (found == clusters.end() || found->second.empty()) {
      pick.no_clusters.push_back(sid);
      continue;
    }
    // A candidate's score is its nearest cluster, penalty included.
    float score = std::numeric_limits<float>::max();
    for (const KitCluster& c : found->second) {
      const float d = cluster_distance(*sampled, c);
      if (d < score) score = d;
    }
    pick.scored.push_back({sid, cat->second, score});
    // Keeps the two lowest scores in one pass. E.g. scores 50, 30, 40 give best 30 and second 40.
    // An equal later score leaves the earlier winner and sets a margin of 0.
    if (!pick.winner) {
      pick.winner = sid;
      pick.best = score;
    } else if (score < pick.best) {
      pick.second = pick.best;
      have_second = true;
      pick.winner = sid;
      pick.best = score;
    } else if (!have_second || score < pick.second) {
      pick.second = score;
      have_second = true;
    }
  }

  // The rules are tried in this order, so even an exact match needs two scored candidates and a
  // best within kPickWinnerMax. E.g. best 40 with second 75 has margin 35 ≥ 30 and picks. Best 40
  // with second 60 has margin 20 and ratio 1.5, and picks nobody.
  if (pick.scored.empty()) {
    pick.rule = PickRule::kNoClusters;
  } else if (pick.scored.size() == 1) {
    pick.rule = PickRule::kOnlyOneHasClusters;
  } else if (pick.best > kPickWinnerMax) {
    pick.rule = PickRule::kWinnerTooFar;
  } else if (pick.best <= kExactMatch) {
    pick.rule = PickRule::kExactMatch;
  } else if (pick.margin() >= kPickMargin) {
    pick.rule = PickRule::kMargin;
  } else if (pick.ratio() >= kPickRatio) {
    pick.rule = PickRule::kRatio;
  } else {
    pick.rule = PickRule::kRatioAndMarginTooSmall;
  }
  // The other rules, a single scored candidate included, leave subject_id empty.
  if (pick.rule == PickRule::kExactMatch || pick.rule == PickRule::kMargin ||
      pick.rule == PickRule::kRatio) {
    pick.subject_id = pick.winner;
  }
  return pick;
}

ColorPick pick_subject_by_color(const RgbImageView& image, std::span<const std::int64_t> candidates,
                                const CategoryMap& categories, const KitClusterMap& clusters,
                                double x, double y, double w, double h) {
  return pick_by_sampled_color(sample_dominant_color(image, x, y, w, h), candidates, categories,
                               clusters);
}

}  // namespace tessary::face
