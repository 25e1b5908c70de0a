/*
 * Reads jersey numbers from one decoded photo in two model passes and merges the readings.
 * detect_boxes scales the photo into a grey 640-square canvas, runs the detector session, keeps
 * boxes above the profile's score, suppresses overlaps and maps the survivors back to photo
 * pixels. read_box cuts each box with a margin from the full-resolution photo, scales it to 128 ×
 * 32 and runs the recogniser, and decode_digits turns its logits into digit text and a mean
 * probability. detect_and_read_numbers drives both stages box by box, and merge_duplicate_reads
 * and merged_by_confidence order and de-duplicate the result. read_jersey_numbers turns to the
 * external helper only when the model path reads nothing.
 */
#include "face/local/jersey.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "catalog/triangle_resample.h"
#include "core/error.h"
#include "core/log.h"
#include "face/local/loader.h"
#include "face/local/vision_fallback.h"

namespace tessary::face {
namespace {

constexpr int kLetterbox = 640;
constexpr std::uint8_t kLetterboxGrey = 114;
constexpr int kReaderWidth = 128;
constexpr int kReaderHeight = 32;
// Images narrower or lower than this are answered with no readings before any model runs.
constexpr std::uint32_t kMinImageSide = 8;
constexpr int kMinCropSide = 8;
constexpr float kMinBoxSide = 4.0f;
// Fraction of the box's own width (or height) added on each side before cropping.
constexpr float kCropMargin = 0.2f;
constexpr float kSuppressOverlap = 0.5f;
// Measured in the fractions of NumberRead, so 0.1 is a tenth of the photo's width or height.
constexpr double kMergeDistance = 0.1;
// Recogniser class k (1 to 10) stands for kDigits[k - 1].
constexpr std::string_view kDigits = "0123456789";

// A detector box in letterbox pixels, later in photo pixels.
struct Candidate {
  // Corners: (x1, y1) top-left, (x2, y2) bottom-right.
  float x1, y1, x2, y2;
  float score;
};

// For example {1, 5, 8400} gives "[1, 5, 8400]", used in error and log text.
std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// Higher first; NaN sorts last so the order stays a strict weak order whatever comes in.
bool ranks_above(float a, float b) {
  // Two NaNs compare equivalent, so a stable sort keeps their order.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// Intersection over union. Negative extents count as zero area, and the 1e-9 turns two empty boxes
// into 0 rather than 0/0. For example, x 0..10 and 5..15 with y 0..10 on both gives 50 / 150 =
// 1/3.
float overlap(const Candidate& a, const Candidate& b) {
  const float area_a = std::max(a.x2 - a.x1, 0.0f) * std::max(a.y2 - a.y1, 0.0f);
  const float area_b = std::max(b.x2 - b.x1, 0.0f) * std::max(b.y2 - b.y1, 0.0f);
  const float iw = std::max(std::min(a.x2, b.x2) - std::max(a.x1, b.x1), 0.0f);
  const float ih = std::max(std::min(a.y2, b.y2) - std::max(a.y1, b.y1), 0.0f);
  const float inter = iw * ih;
  return inter / (area_a + area_b - inter + 1e-9f);
}

// Resizes `width` × `height` RGB rows starting at `first` (rows `stride` bytes apart) to
// out_width × out_height.
std::vector<std::uint8_t> resize_rgb(const std::uint8_t* first, std::size_t stride, int width,
                                     int height, int out_width, int out_height) {
  // `out` is the resampler's destination. It is returned once every source row has been fed, top
  // to bottom.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(out_width) * out_height * 3);
  catalog::TriangleResampler resampler(width, height, 3, out_width, out_height, out.data());
  for (int row = 0; row < height; ++row) resampler.add_row(first + row * stride);
  return out;
}

// The detector stage: number boxes in photo pixels, in suppression order.
std::vector<Candidate> detect_boxes(OnnxSession& session, const RgbImageView& image,
                                    const ReadProfile& profile) {
  const auto width = static_cast<int>(image.width);
  const auto height = static_cast<int>(image.height);
  // The long side becomes 640 and small photos are scaled up as well. For example, 1920 × 1080
  // gives scale 1/3, a 640 × 360 copy, pad_x 0 and pad_y 140.
  const float scale = static_cast<float>(kLetterbox) / static_cast<float>(std::max(width, height));
  const auto new_width = static_cast<int>(static_cast<float>(width) * scale);
  const auto new_height = static_cast<int>(static_cast<float>(height) * scale);
  // So elongated that the letterboxed copy has no width or height: nothing to look at.
  if (new_width < 1 || new_height < 1) return {};
  const int pad_x = (kLetterbox - new_width) / 2;
  const int pad_y = (kLetterbox - new_height) / 2;

  const auto resized = resize_rgb(image.pixels.data(), std::size_t{image.width} * 3, width, height,
                                  new_width, new_height);
  constexpr std::size_t plane = std::size_t{kLetterbox} * kLetterbox;
  // Every value starts as the grey 114/255, so whatever the copy does not cover stays padding.
  std::vector<float> input(3 * plane, static_cast<float>(kLetterboxGrey) / 255.0f);
  for (int y = 0; y < new_height; ++y) {
    for (int x = 0; x < new_width; ++x) {
      const std::uint8_t* px = &resized[(static_cast<std::size_t>(y) * new_width + x) * 3];
      const std::size_t at = static_cast<std::size_t>(y + pad_y) * kLetterbox + (x + pad_x);
      // Planar layout: channel c of canvas position `at` lies at c * plane + at.
      for (std::size_t c = 0; c < 3; ++c) input[c * plane + at] = px[c] / 255.0f;
    }
  }

  static constexpr std::array<std::int64_t, 4> kShape{1, 3, kLetterbox, kLetterbox};
  std::vector<Tensor> outputs;
  try {
    outputs = session.run(input, kShape);
  } catch (const std::exception& e) {
    throw Error::wrap("YOLO session.run", e);
  }
  if (outputs.empty()) throw Error("YOLO returned no outputs");
  const Tensor& out = outputs.front();
  if (out.shape.size() != 3 || out.shape[0] != 1 || out.shape[1] != 5 || out.shape[2] < 0) {
    throw Error(
        fmt::format("unexpected YOLO output shape {} (want (1, 5, N))", shape_text(out.shape)));
  }
  // The output is channel-major, so row k's centre x, centre y, width, height and score lie at k,
  // n + k, 2n + k, 3n + k and 4n + k.
  const auto n = static_cast<std::size_t>(out.shape[2]);
  if (out.data.size() != 5 * n) throw Error("extracting YOLO output tensor: size does not match");

  // These feed only the diagnostic log. A NaN score raises no count and never changes max_score,
  // which stays at -infinity when n is 0.
  float max_score = -std::numeric_limits<float>::infinity();
  int above_50 = 0, above_30 = 0, above_10 = 0;
  std::vector<Candidate> kept;
  for (std::size_t k = 0; k < n; ++k) {
    const float cx = out.data[k], cy = out.data[n + k], w = out.data[2 * n + k],
                h = out.data[3 * n + k], score = out.data[4 * n + k];
    if (score > max_score) max_score = score;
    above_50 += score >= 0.5f;
    above_30 += score >= 0.3f;
    above_10 += score >= 0.1f;
    // Written as a negation so that NaN scores are dropped too.
    if (!(score >= profile.min_box_score)) continue;
    // Converts centre and size into corners, still in letterbox pixels.
    const Candidate c{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2, score};
    // A box that is not a number cannot be mapped to pixels: dropped like a low score.
    if (!std::isfinite(c.x1) || !std::isfinite(c.y1) || !std::isfinite(c.x2) ||
        !std::isfinite(c.y2)) {
      continue;
    }
    kept.push_back(c);
  }
  log::target(kOcrLogTarget)
      ->info(
          "yolo diag: shape={} n={} max_score={:.4f} above_50={} above_30={} above_10={} "
          "candidates_kept={}",
          shape_text(out.shape), n, max_score, above_50, above_30, above_10, kept.size());
  if (kept.empty()) return {};

  // Highest score first. Equal scores keep the detector's row order.
  std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    return ranks_above(a.score, b.score);
  });
  // Greedy suppression: each surviving box removes every later, lower-ranked box that overlaps it
  // by more than 0.5. A box already suppressed removes nothing.
  std::vector<bool> suppressed(kept.size(), false);
  std::vector<Candidate> survivors;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (suppressed[i]) continue;
    survivors.push_back(kept[i]);
    for (std::size_t j = i + 1; j < kept.size(); ++j) {
      if (!suppressed[j] && overlap(kept[i], kept[j]) > kSuppressOverlap) suppressed[j] = true;
    }
  }

  // The padding is subtracted and the scale undone, then the result is clamped to the photo. In
  // the 1920 × 1080 example, a letterbox y1 of 150 maps to (150 − 140) × 3 = 30.
  const auto fw = static_cast<float>(width), fh = static_cast<float>(height);
  const float margin = profile.edge_margin_px;
  std::vector<Candidate> boxes;
  for (const Candidate& c : survivors) {
    Candidate m{std::clamp((c.x1 - static_cast<float>(pad_x)) / scale, 0.0f, fw),
                std::clamp((c.y1 - static_cast<float>(pad_y)) / scale, 0.0f, fh),
                std::clamp((c.x2 - static_cast<float>(pad_x)) / scale, 0.0f, fw),
                std::clamp((c.y2 - static_cast<float>(pad_y)) / scale, 0.0f, fh), c.score};
    // Sides are measured after clamping, so a box mostly off the photo can fall under 4 pixels
    // here.
    if (m.x2 - m.x1 < kMinBoxSide || m.y2 - m.y1 < kMinBoxSide) continue;
    // With the full-image profile's 18 px, a box reaching within 18 pixels of any edge is dropped.
    // A margin of 0 switches the test off.
    if (margin > 0 &&
        (m.x1 <= margin || m.y1 <= margin || m.x2 >= fw - margin || m.y2 >= fh - margin)) {
      continue;
    }
    boxes.push_back(m);
  }
  return boxes;
}

// The digits the recogniser read and their mean probability; nothing when the first
// position ends the text or a decoded position holds a non-finite logit.
struct Decoded {
  std::string text;
  float confidence = 0;
  bool read = false;
};

Decoded decode_digits(const Tensor& out) {
  // L positions, each a row of V class logits, row t starting at t * V.
  const auto positions = static_cast<std::size_t>(out.shape[1]);
  const auto classes = static_cast<std::size_t>(out.shape[2]);
  Decoded d;
  float sum = 0;
  for (std::size_t t = 0; t < positions; ++t) {
    const float* row = out.data.data() + t * classes;
    // Only rows reached before the end are checked, so a non-finite logit after the end class does
    // not matter.
    if (!std::all_of(row, row + classes, [](float v) { return std::isfinite(v); })) return {};
    if (classes == 0) break;
    // Argmax. On a tie the lowest class wins.
    std::size_t best = 0;
    for (std::size_t c = 1; c < classes; ++c) {
      if (row[c] > row[best]) best = c;
    }
    // Softmax probability of the winning class, computed against the maximum to avoid overflow.
    // For example, logits [0, 2, 0] give 1 / (e^-2 + 1 + e^-2) ≈ 0.787.
    const float m = row[best];
    float total = 0;
    for (std::size_t c = 0; c < classes; ++c) total += std::exp(row[c] - m);
    const float p = 1.0f / std::max(total, 1e-12f);
    // Class 0 ends the text, and so does any class above 10.
    if (best == 0 || best > kDigits.size()) break;
    d.text.push_back(kDigits[best - 1]);
    sum += p;
  }
  if (d.text.empty()) return {};
  // Mean of the per-digit probabilities, compared later with the profile's floor.
  d.confidence = sum / static_cast<float>(d.text.size());
  d.read = true;
  return d;
}

// Reads one box of the photo; throws tessary::Error when the recogniser fails.
Decoded read_box(OnnxSession& session, const RgbImageView& image, const Candidate& box) {
  const auto fw = static_cast<float>(image.width), fh = static_cast<float>(image.height);
  const float bw = box.x2 - box.x1, bh = box.y2 - box.y1;
  // The margin is added and the edges rounded outward, then clamped to the photo. For example, x
  // 100..150 (width 50) becomes columns 90..160.
  const auto left = static_cast<int>(std::floor(std::max(box.x1 - kCropMargin * bw, 0.0f)));
  const auto right = static_cast<int>(std::ceil(std::min(box.x2 + kCropMargin * bw, fw)));
  const auto top = static_cast<int>(std::floor(std::max(box.y1 - kCropMargin * bh, 0.0f)));
  const auto bottom = static_cast<int>(std::ceil(std::min(box.y2 + kCropMargin * bh, fh)));
  if (right <= left || bottom <= top || right - left < kMinCropSide ||
      bottom - top < kMinCropSide) {
    return {};
  }
  const std::size_t stride = std::size_t{image.width} * 3;
  // Points at the crop's top-left pixel. Its rows are still one photo stride apart.
  const auto crop = resize_rgb(image.pixels.data() + static_cast<std::size_t>(top) * stride +
                                   static_cast<std::size_t>(left) * 3,
                               stride, right - left, bottom - top, kReaderWidth, kReaderHeight);
  constexpr std::size_t plane = std::size_t{kReaderWidth} * kReaderHeight;
  std::vector<float> input(3 * plane);
  for (std::size_t i = 0; i < plane; ++i) {
    // Maps 0..255 onto -1..1, with 0 becoming -1 and 255 becoming 1.
    for (std::size_t c = 0; c < 3; ++c) input[c * plane + i] = crop[i * 3 + c] / 127.5f - 1.0f;
  }
  static constexpr std::array<std::int64_t, 4> kShape{1, 3, kReaderHeight, kReaderWidth};
  std::vector<Tensor> outputs;
  try {
    outputs = session.run(input, kShape);
  } catch (const std::exception& e) {
    throw Error::wrap("PARSeq session.run", e);
  }
  if (outputs.empty()) throw Error("PARSeq returned no outputs");
  const Tensor& out = outputs.front();
  if (out.shape.size() != 3 || out.shape[0] != 1 || out.shape[1] < 0 || out.shape[2] < 0) {
    throw Error(
        fmt::format("unexpected PARSeq output shape {} (want (1, L, V))", shape_text(out.shape)));
  }
  if (out.data.size() != static_cast<std::size_t>(out.shape[1] * out.shape[2])) {
    throw Error("extracting PARSeq output tensor: size does not match");
  }
  return decode_digits(out);
}

}  // namespace

std::vector<NumberRead> detect_and_read_numbers(const LocalEngine& engine,
                                                const RgbImageView& image,
                                                const ReadProfile& profile) {
  // Both sessions are dereferenced below, so a missing one is a caller error rather than bad
  // input.
  if (!engine.jersey || !engine.jersey->detector || !engine.jersey->reader) {
    throw std::logic_error("the jersey number reader needs both jersey sessions");
  }
  if (image.width < kMinImageSide || image.height < kMinImageSide) return {};
  // A pixel buffer shorter than width × height × 3 would be read past its end, so it gives no
  // readings.
  if (image.pixels.size() < std::size_t{image.width} * image.height * 3) return {};

  const std::vector<Candidate> boxes = detect_boxes(*engine.jersey->detector, image, profile);

  const auto fw = static_cast<float>(image.width), fh = static_cast<float>(image.height);
  std::vector<NumberRead> reads;
  for (const Candidate& box : boxes) {
    // The box's centre must lie in the middle half of the width, for example 480..1440 in a
    // 1920-wide photo.
    if (profile.centre_band_only) {
      const float centre = (box.x1 + box.x2) / 2;
      if (!(0.25f * fw <= centre && centre <= 0.75f * fw)) continue;
    }
    Decoded d;
    // A recogniser failure skips only this box. Detector failures from detect_boxes propagate to
    // the caller.
    try {
      d = read_box(*engine.jersey->reader, image, box);
    } catch (const std::exception& e) {
      log::target(kOcrLogTarget)
          ->warn("parseq inference failed on jersey crop: {}", full_message(e));
      continue;
    }
    // The negated comparison also rejects a NaN confidence, and texts over two digits are dropped.
    if (!d.read || !(d.confidence >= profile.min_text_confidence) || d.text.size() > 2) continue;
    const float bw = box.x2 - box.x1, bh = box.y2 - box.y1;
    // Photo pixels become fractions of the photo's size.
    reads.push_back({std::move(d.text), d.confidence, box.x1 / fw, box.y1 / fh, bw / fw, bh / fh});
  }
  return reads;
}

std::vector<NumberRead> merge_duplicate_reads(std::vector<NumberRead> reads) {
  // Sorting first means that of two duplicates, the more confident one is kept.
  std::stable_sort(reads.begin(), reads.end(), [](const NumberRead& a, const NumberRead& b) {
    return ranks_above(a.confidence, b.confidence);
  });
  std::vector<NumberRead> kept;
  for (auto& r : reads) {
    const double cx = static_cast<double>(r.x) + r.w / 2.0;
    const double cy = static_cast<double>(r.y) + r.h / 2.0;
    // Every earlier kept reading is checked. For example, "7" centred at (0.50, 0.40) with 0.9
    // keeps out "7" at (0.55, 0.45) with 0.88, but not "17" at the same spot.
    const bool duplicate = std::any_of(kept.begin(), kept.end(), [&](const NumberRead& k) {
      const double kx = static_cast<double>(k.x) + k.w / 2.0;
      const double ky = static_cast<double>(k.y) + k.h / 2.0;
      return k.text == r.text && std::abs(kx - cx) < kMergeDistance &&
             std::abs(ky - cy) < kMergeDistance;
    });
    if (!duplicate) kept.push_back(std::move(r));
  }
  return kept;
}

namespace {

std::vector<NumberRead> merged_by_confidence(std::vector<NumberRead> reads) {
  reads = merge_duplicate_reads(std::move(reads));
  std::stable_sort(reads.begin(), reads.end(), [](const NumberRead& a, const NumberRead& b) {
    return ranks_above(a.confidence, b.confidence);
  });
  return reads;
}

}  // namespace

std::vector<NumberRead> full_image_reads(const LocalEngine& engine, const RgbImageView& image) {
  return merged_by_confidence(detect_and_read_numbers(engine, image, kFullImageProfile));
}

std::vector<NumberRead> read_jersey_numbers(const LocalEngine& engine, const RgbImageView& image,
                                            const std::filesystem::path& image_path,
                                            const VisionLimits& limits) {
  auto reads = full_image_reads(engine, image);
  // Model readings win whenever there are any. Without a configured helper, the empty list is the
  // answer. Exceptions from the model path are not caught here.
  if (!reads.empty() || !engine.vision_program) return reads;
  try {
    // The helper's readings get the same merging and ordering as the model's.
    return merged_by_confidence(run_vision_fallback(*engine.vision_program, image_path, limits));
  } catch (const std::exception& e) {
    log::target(kOcrLogTarget)
        ->warn("vision_ocr fallback failed for {}: {}", image_path.string(), full_message(e));
    return {};
  }
}

}  // namespace tessary::face
