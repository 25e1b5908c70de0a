// Colour-based subject picker: names which of several candidate subjects a detection belongs
// to by the dominant non-skin colour around its box, compared with the learned kit colours of
// each candidate's team (category). It names a subject only when the best match is close
// enough and clearly better than the runner-up; otherwise it names nobody.
//
// Everything here is a pure function of its inputs with no shared state, safe on any thread.
// This file is compiled both into the core library (the detection job) and into the
// `choicebench` evaluation tool, so both decide identically; it therefore depends on nothing
// but the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessary::face {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  std::uint32_t packed() const { return (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b; }
  bool operator==(const Rgb&) const = default;
};

// "#rrggbb", lower-case hexadecimal.
std::string color_hex(Rgb c);

// 8-bit RGB pixels, row-major, rows packed without padding (3 × width bytes per row). A view
// whose buffer is shorter than width × height × 3 bytes is treated as holding no pixels.
struct RgbImageView {
  std::span<const std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One learned kit colour of a category: colour packed 0xRRGGBB (bits above 23 are ignored)
// and how many samples formed it.
struct KitCluster {
  std::int64_t color_rgb = 0;
  std::int64_t sample_count = 0;
};

using CategoryMap = std::unordered_map<std::int64_t, std::int64_t>;  // subject id → category id
using KitClusterMap = std::unordered_map<std::int64_t, std::vector<KitCluster>>;

// The pixel rectangle sampled around a box given as fractions of the image (x, y = left and
// top edge, w, h = size): the box grown by half its size on every side and clipped to the
// image. Columns left ≤ c < right, rows top ≤ r < bottom.
struct PixelRegion {
  std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return !(right > left && bottom > top); }
  bool operator==(const PixelRegion&) const = default;
};
PixelRegion sample_region(std::uint32_t width, std::uint32_t height, double x, double y, double w,
                          double h);

// The centre of the fullest 16-level colour bin among the pixels that are not skin tones
// (ties go to the higher bin); none for an image without pixels or with skin tones only.
std::optional<Rgb> dominant_non_skin_color(const RgbImageView& image);

// The dominant non-skin colour of the region around the box; none when the region is empty
// or all skin.
std::optional<Rgb> sample_dominant_color(const RgbImageView& image, double x, double y, double w,
                                         double h);

// Perceptual ("redmean") distance between two packed colours; bits above 23 are ignored.
float redmean_distance(std::uint32_t a, std::uint32_t b);

// Distance of a sampled colour to one cluster: the redmean distance plus 5 for every sample
// the cluster has below 20 (a thinly backed cluster is trusted less).
float cluster_distance(Rgb sampled, const KitCluster& cluster);

inline constexpr float kPickWinnerMax = 120.0f;  // a winner farther than this names nobody
inline constexpr float kExactMatch = 0.5f;       // at or below: picked whatever the runner-up
inline constexpr float kPickMargin = 30.0f;      // runner-up − winner at or above: picked
inline constexpr float kPickRatio = 1.6f;        // runner-up ÷ winner at or above: picked

// Which rule settled a pick.
enum class PickRule {
  kNoSample,            // empty or all-skin region
  kNoClusters,          // no candidate has learned clusters
  kOnlyOneHasClusters,  // a single scored candidate
  kWinnerTooFar,        // winner > kPickWinnerMax
  kExactMatch,          // winner ≤ kExactMatch
  kMargin,              // margin ≥ kPickMargin
  kRatio,               // ratio ≥ kPickRatio
  kRatioAndMarginTooSmall,
};

struct ScoredCandidate {
  std::int64_t subject_id = 0;
  std::int64_t category_id = 0;
  float score = 0;
};

// The decision with the values it rests on, for callers that report their reasoning.
struct ColorPick {
  std::optional<std::int64_t> subject_id;  // the pick, or none
  PickRule rule = PickRule::kNoSample;
  std::optional<Rgb> sampled;
  std::vector<ScoredCandidate> scored;    // in candidate order
  std::vector<std::int64_t> no_clusters;  // candidates without category or clusters, in order
  std::optional<std::int64_t> winner;     // subject id of the best scored candidate
  float best = 0;                         // winner's distance (with at least one scored candidate)
  float second = 0;                       // runner-up's distance (with at least two)
  float margin() const { return second - best; }
  float ratio() const { return second / best; }
};

// Samples the region around the box (x, y, w, h as fractions of the image) and decides.
// Candidates are scored in order, once per appearance. Never fails: every input that cannot
// give a confident answer names nobody.
ColorPick pick_subject_by_color(const RgbImageView& image, std::span<const std::int64_t> candidates,
                                const CategoryMap& categories, const KitClusterMap& clusters,
                                double x, double y, double w, double h);

// The same decision for a colour the caller sampled itself (none: no sample).
ColorPick pick_by_sampled_color(std::optional<Rgb> sampled,
                                std::span<const std::int64_t> candidates,
                                const CategoryMap& categories, const KitClusterMap& clusters);

}  // namespace tessary::face
