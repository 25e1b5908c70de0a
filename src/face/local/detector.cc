/*
 * Decodes photos to packed RGB and finds faces in them with the SCRFD detector network.
 * scrfd_detect letterboxes the photo into a square canvas held in per-thread scratch buffers, then
 * packs it into normalised planes and runs the engine's detector session. It sorts the outputs
 * into three stride buckets with classify_heads, decodes candidates above the score threshold and
 * suppresses overlaps. Finally it maps boxes back to fractions of the photo and landmarks to photo
 * pixels, and logs the time of each stage under the detector target.
 */
#include "face/local/detector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <vips/vips8>

#include "catalog/image_decode.h"
#include "catalog/image_pipeline.h"
#include "catalog/triangle_resample.h"
#include "catalog/vips_runtime.h"
#include "core/error.h"
#include "core/log.h"
#include "face/local/loader.h"
#include "face/local/onnx.h"

namespace tessary::face {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSide = kScrfdInputSide;
constexpr std::size_t kPlane = kSide * kSide;
constexpr std::size_t kCanvasBytes = kPlane * 3;   // 1,228,800
constexpr std::size_t kTensorFloats = kPlane * 3;  // 4,915,200 bytes
constexpr float kMean = 127.5f;
// Together with kMean, this maps a byte b to (b − 127.5) / 128, so 0 becomes about −0.996 and 255
// about 0.996.
constexpr float kInvStd = 0.0078125f;  // 1 / 128
constexpr std::size_t kPackBlock = 16;

long long whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// The buffers one worker thread reuses photo after photo: allocated zero-filled once, in
// one piece each.
struct Scratch {
  // Sized once for the full canvas and tensor. letterbox and pack_tensor overwrite every element,
  // so values from a previous photo never carry into the next.
  std::vector<std::uint8_t> canvas = std::vector<std::uint8_t>(kCanvasBytes, 0);
  std::vector<float> tensor = std::vector<float>(kTensorFloats, 0.0f);
};

Scratch& thread_scratch() {
  // thread_local gives each worker its own buffers, so concurrent detections never share them and
  // need no lock here.
  thread_local Scratch scratch;
  return scratch;
}

struct Letterbox {
  float scale = 1;
  int width = 0, height = 0;  // the resized photo inside the canvas
};

// Resizes `image` into the canvas's top-left corner; the rest of the canvas is black.
Letterbox letterbox(const RgbImageView& image, std::vector<std::uint8_t>& canvas) {
  const auto src_w = static_cast<float>(image.width);
  const auto src_h = static_cast<float>(image.height);
  Letterbox lb;
  // The smaller ratio fits both sides. For example, a 1280 × 960 photo on the 640-pixel canvas
  // gives scale 0.5 and a 640 × 480 picture, leaving canvas rows 480 to 639 black.
  lb.scale = std::min(static_cast<float>(kSide) / src_w, static_cast<float>(kSide) / src_h);
  lb.width = static_cast<int>(src_w * lb.scale);
  lb.height = static_cast<int>(src_h * lb.scale);
  // A very thin photo can round one side to zero. For example, 10000 × 1 gives scale 0.064 and
  // height 0, which is refused.
  if (lb.width < 1 || lb.height < 1) {
    throw Error(fmt::format("image {}x{} is too small to letterbox", image.width, image.height));
  }
  // Keeps each side within the canvas even if the float product rounds above it.
  lb.width = std::min(lb.width, static_cast<int>(kSide));
  lb.height = std::min(lb.height, static_cast<int>(kSide));

  const auto resize_start = Clock::now();
  const std::size_t row_bytes = static_cast<std::size_t>(lb.width) * 3;
  std::vector<std::uint8_t> resized;
  const std::uint8_t* rows = image.pixels.data();
  // When the photo already has the target size, its rows are used in place and no resize buffer is
  // allocated.
  if (lb.width != static_cast<int>(image.width) || lb.height != static_cast<int>(image.height)) {
    resized.resize(row_bytes * static_cast<std::size_t>(lb.height));
    catalog::TriangleResampler resampler(static_cast<int>(image.width),
                                         static_cast<int>(image.height), 3, lb.width, lb.height,
                                         resized.data());
    const std::size_t src_stride = std::size_t{image.width} * 3;
    for (std::uint32_t y = 0; y < image.height; ++y) resampler.add_row(rows + y * src_stride);
    rows = resized.data();
  }
  const auto compose_start = Clock::now();
  constexpr std::size_t canvas_stride = kSide * 3;
  for (int y = 0; y < lb.height; ++y) {
    std::uint8_t* out = canvas.data() + static_cast<std::size_t>(y) * canvas_stride;
    std::memcpy(out, rows + static_cast<std::size_t>(y) * row_bytes, row_bytes);
    // Clears the right margin of every picture row, and the next memset clears the rows below, so
    // the whole canvas is rewritten for each photo.
    std::memset(out + row_bytes, 0, canvas_stride - row_bytes);
  }
  std::memset(canvas.data() + static_cast<std::size_t>(lb.height) * canvas_stride, 0,
              (kSide - static_cast<std::size_t>(lb.height)) * canvas_stride);
  const auto done = Clock::now();
  log::target(kDetectorLogTarget)
      ->info("letterbox-inner: src={}x{} dst={}x{} resize={}ms compose={}ms", image.width,
             image.height, lb.width, lb.height, whole_ms(compose_start - resize_start),
             whole_ms(done - compose_start));
  return lb;
}

// Canvas (interleaved RGB) to the three normalised planes, 16 pixels at a time.
void pack_tensor(const std::vector<std::uint8_t>& canvas, std::vector<float>& tensor) {
  float* r = tensor.data();
  float* g = r + kPlane;
  float* b = g + kPlane;
  const std::uint8_t* px = canvas.data();
  // kPlane is a multiple of kPackBlock (409,600 = 16 × 25,600), so the blocked loop covers every
  // pixel with no remainder.
  for (std::size_t i = 0; i < kPlane; i += kPackBlock) {
    const std::uint8_t* in = px + i * 3;
    for (std::size_t k = 0; k < kPackBlock; ++k) {
      r[i + k] = (static_cast<float>(in[k * 3]) - kMean) * kInvStd;
      g[i + k] = (static_cast<float>(in[k * 3 + 1]) - kMean) * kInvStd;
      b[i + k] = (static_cast<float>(in[k * 3 + 2]) - kMean) * kInvStd;
    }
  }
}

enum class HeadKind { kScore, kBox, kKps };

struct Bucket {
  std::size_t rows = 0;
  int stride = 0;
  const Tensor* score = nullptr;
  const Tensor* box = nullptr;
  const Tensor* kps = nullptr;
};

// Sorts the outputs into the three stride buckets, checking the contract.
std::array<Bucket, 3> classify_heads(const std::vector<Tensor>& outputs,
                                     const std::vector<std::string>& names) {
  struct Head {
    HeadKind kind;
    std::size_t rows;
  };
  std::vector<Head> heads;
  std::set<std::size_t> sizes;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const Tensor& t = outputs[i];
    std::int64_t last = t.shape.empty() ? 1 : t.shape.back();
    // A trailing dimension of 0, or no shape at all, is read as a one-value score head.
    if (last == 0) last = 1;
    HeadKind kind;
    switch (last) {
      case 1:
        kind = HeadKind::kScore;
        break;
      case 4:
        kind = HeadKind::kBox;
        break;
      case 10:
        kind = HeadKind::kKps;
        break;
      default:
        throw Error(fmt::format("output {} unexpected last-dim {} (shape {})",
                                i < names.size() ? names[i] : std::to_string(i), last,
                                shape_text(t.shape)));
    }
    // rows is the number of anchors the head covers; for example, a box head of 51,200 floats has
    // 12,800 rows.
    const std::size_t rows = t.data.size() / static_cast<std::size_t>(last);
    heads.push_back({kind, rows});
    sizes.insert(rows);
  }
  if (sizes.size() != 3) {
    throw Error(
        fmt::format("expected 3 distinct stride bucket sizes, got [{}]", fmt::join(sizes, ", ")));
  }
  std::array<Bucket, 3> buckets;
  // Buckets are filled from the largest row count down, so the bucket with the most rows takes
  // kScrfdStrides[0].
  auto size = sizes.rbegin();
  for (std::size_t s = 0; s < 3; ++s, ++size) {
    Bucket& bucket = buckets[s];
    bucket.rows = *size;
    bucket.stride = kScrfdStrides[s];
    for (std::size_t i = 0; i < heads.size(); ++i) {
      // A head whose row count matches this bucket is assigned by its kind. A second head of the
      // same kind and size replaces the first.
      if (heads[i].rows != bucket.rows) continue;
      const Tensor* t = &outputs[i];
      switch (heads[i].kind) {
        case HeadKind::kScore:
          bucket.score = t;
          break;
        case HeadKind::kBox:
          bucket.box = t;
          break;
        case HeadKind::kKps:
          bucket.kps = t;
          break;
      }
    }
    if (bucket.score == nullptr) {
      throw Error(fmt::format("stride bucket {}: missing score head", bucket.rows));
    }
    if (bucket.box == nullptr) {
      throw Error(fmt::format("stride bucket {}: missing bbox head", bucket.rows));
    }
    if (bucket.kps == nullptr) {
      throw Error(fmt::format("stride bucket {}: missing kps head", bucket.rows));
    }
    // Rows past two anchors per grid location have no centre to decode against.
    const std::size_t side = kSide / static_cast<std::size_t>(bucket.stride);
    // For example, at stride 8 on the 640 canvas the grid is 80 × 80, so at most 12,800 rows can
    // be decoded.
    if (bucket.rows > side * side * kScrfdAnchorsPerLocation) {
      throw Error(fmt::format("stride bucket {}: {} rows exceed the anchors of stride {}",
                              bucket.rows, bucket.rows, bucket.stride));
    }
  }
  return buckets;
}

// A candidate in letterbox pixels.
struct Candidate {
  float x1, y1, w, h;
  float score;
  std::array<float, 10> kps;
};

bool all_finite(const Candidate& c) {
  if (!std::isfinite(c.x1) || !std::isfinite(c.y1) || !std::isfinite(c.w) || !std::isfinite(c.h)) {
    return false;
  }
  return std::all_of(c.kps.begin(), c.kps.end(), [](float v) { return std::isfinite(v); });
}

// Rows at or above the threshold, in stride then row order. A row whose score, box or
// landmarks are not finite numbers is dropped: NaN cannot be ordered against other scores.
std::vector<Candidate> decode_candidates(const std::array<Bucket, 3>& buckets) {
  std::vector<Candidate> out;
  for (const Bucket& bucket : buckets) {
    const auto stride = static_cast<float>(bucket.stride);
    const std::size_t side = kSide / static_cast<std::size_t>(bucket.stride);
    const float* scores = bucket.score->data.data();
    const float* boxes = bucket.box->data.data();
    const float* kps = bucket.kps->data.data();
    for (std::size_t i = 0; i < bucket.rows; ++i) {
      const float score = scores[i];
      // Written as a negated >= so that a NaN score is skipped as well.
      if (!(score >= kScrfdScoreThreshold)) continue;
      // Consecutive rows share a grid cell. For example, with stride 8 and side 80, row 163 falls
      // in cell 81, whose centre is (8, 8).
      const std::size_t centre = i / kScrfdAnchorsPerLocation;
      const auto cx = static_cast<float>((centre % side) * static_cast<std::size_t>(bucket.stride));
      const auto cy = static_cast<float>((centre / side) * static_cast<std::size_t>(bucket.stride));
      const float* b = boxes + i * 4;
      const float x1 = cx - b[0] * stride;
      const float y1 = cy - b[1] * stride;
      const float x2 = cx + b[2] * stride;
      // Box outputs are distances from the centre in stride units. For example, (2, 3, 4, 5) at
      // centre (8, 8) and stride 8 gives x1 −8, y1 −16, x2 40 and y2 48, so w is 48 and h is 64.
      const float y2 = cy + b[3] * stride;
      Candidate c{x1, y1, x2 - x1, y2 - y1, score, {}};
      const float* k = kps + i * 10;
      for (std::size_t j = 0; j < 5; ++j) {
        c.kps[2 * j] = cx + k[2 * j] * stride;
        // Each of the five landmarks is an (x, y) offset from the centre, scaled by the stride
        // like the box.
        c.kps[2 * j + 1] = cy + k[2 * j + 1] * stride;
      }
      if (all_finite(c)) out.push_back(c);
    }
  }
  return out;
}

float iou(const Candidate& a, const Candidate& b) {
  const float inter_w = std::max(std::min(a.x1 + a.w, b.x1 + b.w) - std::max(a.x1, b.x1), 0.0f);
  const float inter_h = std::max(std::min(a.y1 + a.h, b.y1 + b.h) - std::max(a.y1, b.y1), 0.0f);
  const float inter = inter_w * inter_h;
  // Negative widths or heights count as zero area.
  const float area_a = std::max(a.w, 0.0f) * std::max(a.h, 0.0f);
  const float area_b = std::max(b.w, 0.0f) * std::max(b.h, 0.0f);
  const float uni = area_a + area_b - inter;
  // A zero union, as between two empty boxes, yields 0 instead of dividing by zero.
  if (uni <= 0.0f) return 0.0f;
  return inter / uni;
}

std::vector<Candidate> suppress(std::vector<Candidate> candidates) {
  // Every score is finite here, so this is a strict weak order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<Candidate> kept;
  // Greedy suppression: the highest scores are taken first, and a candidate is dropped when its
  // overlap with any kept face exceeds the threshold. The scan stops once kScrfdMaxFaces faces are
  // kept.
  for (const Candidate& c : candidates) {
    if (kept.size() >= kScrfdMaxFaces) break;
    const bool overlaps = std::any_of(kept.begin(), kept.end(), [&](const Candidate& k) {
      return iou(c, k) > kScrfdNmsThreshold;
    });
    if (!overlaps) kept.push_back(c);
  }
  return kept;
}

float clamp01(float v) {
  return std::clamp(v, 0.0f, 1.0f);
}

}  // namespace

RgbImage decode_photo(std::string_view bytes) {
  try {
    catalog::Photo photo = catalog::decode_image_bytes(bytes, 0);
    vips::VImage rgb;
    try {
      // copy_memory renders the image into memory, which VIPS_IMAGE_ADDR below needs to address
      // rows directly.
      rgb = catalog::to_rgb8(photo.pixels).copy_memory();
    } catch (const vips::VError& e) {
      throw Error(catalog::vips_error_text(e));
    }
    RgbImage out;
    out.width = static_cast<std::uint32_t>(rgb.width());
    out.height = static_cast<std::uint32_t>(rgb.height());
    VipsImage* raw = rgb.get_image();
    const std::size_t row_bytes = std::size_t{out.width} * 3;
    out.pixels.resize(row_bytes * out.height);
    for (std::uint32_t y = 0; y < out.height; ++y) {
      // Rows are copied one at a time into a tightly packed width × 3 layout.
      std::memcpy(out.pixels.data() + y * row_bytes, VIPS_IMAGE_ADDR(raw, 0, y), row_bytes);
    }
    return out;
  } catch (const std::exception& e) {
    // Every failure, including a VError already converted above, surfaces as an Error under
    // "decoding image".
    throw Error::wrap("decoding image", e);
  }
}

std::vector<Detection> scrfd_detect(const LocalEngine& engine, const RgbImageView& image) {
  if (!engine.detector) throw Error("the engine has no face detector");
  Scratch& scratch = thread_scratch();

  const auto start = Clock::now();
  const Letterbox lb = letterbox(image, scratch.canvas);
  const auto letterboxed = Clock::now();
  pack_tensor(scratch.canvas, scratch.tensor);
  const auto packed = Clock::now();

  static constexpr std::array<std::int64_t, 4> kShape{1, 3, kScrfdInputSide, kScrfdInputSide};
  OnnxSession& session = *engine.detector;
  std::vector<Tensor> outputs;
  try {
    outputs = session.run(scratch.tensor, kShape);
  } catch (const OnnxRunError& e) {
    switch (e.stage()) {
      case OnnxRunError::Stage::kWrapInput:
        throw Error::wrap("wrapping the SCRFD input array as a runtime value", e);
      case OnnxRunError::Stage::kRun:
        throw Error::wrap("SCRFD session.run", e);
      case OnnxRunError::Stage::kReadOutput: {
        const auto& names = session.output_names();
        throw Error::wrap(
            fmt::format("extracting tensor {}",
                        e.output() < names.size() ? names[e.output()] : std::to_string(e.output())),
            e);
      }
    }
    // Rethrows the original error for any stage the switch does not name.
    throw;
  }
  const auto ran = Clock::now();

  // The contract checks run before any decoding, so a model with unexpected outputs throws Error
  // instead of producing detections.
  const auto buckets = classify_heads(outputs, session.output_names());
  const auto kept = suppress(decode_candidates(buckets));

  // inv undoes the letterbox scale. No offset is needed because the picture sits at the canvas's
  // top-left corner.
  const float inv = 1.0f / lb.scale;
  const auto width = static_cast<float>(image.width);
  const auto height = static_cast<float>(image.height);
  std::vector<Detection> detections;
  detections.reserve(kept.size());
  for (const Candidate& c : kept) {
    Detection d;
    // Landmarks stay in photo pixels and are not clamped.
    for (std::size_t j = 0; j < 10; ++j) d.landmarks[j] = c.kps[j] * inv;
    // Box values become fractions of the photo, clamped to [0, 1]. For example, with scale 0.5, x1
    // = 100 gives 200 pixels, which is 0.15625 of a 1280-wide photo.
    d.x = clamp01(c.x1 * inv / width);
    d.y = clamp01(c.y1 * inv / height);
    d.w = clamp01(c.w * inv / width);
    d.h = clamp01(c.h * inv / height);
    d.score = c.score;
    detections.push_back(d);
  }
  const auto done = Clock::now();
  log::target(kDetectorLogTarget)
      ->info("scrfd: letterbox={}ms pack={}ms ort.run={}ms post={}ms",
             whole_ms(letterboxed - start), whole_ms(packed - letterboxed), whole_ms(ran - packed),
             whole_ms(done - ran));
  return detections;
}

}  // namespace tessary::face
