/*
 * Turns one photo's bytes into its faces. It decodes the photo, detects faces, optionally reads
 * jersey numbers over the whole photo, then handles each detection in turn: it fits a similarity
 * transform from the five landmarks onto the template, warps a 112 × 112 crop, scores its focus,
 * embeds it with the recogniser and attaches the first jersey reading found below it. The
 * full-image readings are taken before any face is processed, so each face can be matched against
 * them. A face whose alignment or embedding throws is logged and dropped, while errors from
 * decoding or detection propagate. The remaining functions read image files, pick one face among
 * several and cut the torso region under a face.
 */
#include "face/local/pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error.h"
#include "core/log.h"
#include "face/local/jersey.h"
#include "face/local/loader.h"
#include "face/local/onnx.h"

namespace tessary::face {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kCropSide = kFaceCropSide;
constexpr std::size_t kCropPixels = kCropSide * kCropSide;
// (v − 127.5) / 127.5 maps byte 0 to −1 and byte 255 to 1.
constexpr float kRecognizerMean = 127.5f;
constexpr float kRecognizerScale = 127.5f;
// A lower bound on the embedding norm, so an all-zero output can be divided without producing NaN;
// such a vector stays all zeros.
constexpr double kNormFloor = 1e-12;

// The conversion truncates, so 1.9 ms is logged as 1.
long long whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

struct Point {
  double x, y;
};

// Landmarks are interleaved x, y pairs, so landmark 2 sits at indices 4 and 5.
Point source_point(const std::array<float, 10>& landmarks, std::size_t k) {
  return {landmarks[2 * k], landmarks[2 * k + 1]};
}

Point template_point(std::size_t k) {
  return {kAlignmentTemplate[k][0], kAlignmentTemplate[k][1]};
}

// The least-squares similarity over the landmarks in `which`; nothing when the source
// points are (nearly) coincident.
std::optional<SimilarityTransform> fit(const std::array<float, 10>& landmarks,
                                       std::span<const std::size_t> which) {
  // First the centroids of the chosen source landmarks and of their template points.
  const auto n = static_cast<double>(which.size());
  Point m{0, 0}, mt{0, 0};
  for (std::size_t k : which) {
    const Point p = source_point(landmarks, k), t = template_point(k);
    m.x += p.x;
    m.y += p.y;
    mt.x += t.x;
    mt.y += t.y;
  }
  m = {m.x / n, m.y / n};
  mt = {mt.x / n, mt.y / n};
  // Closed-form least squares. Both point sets are centred; a and b are sums of products of source
  // against template, divided by the source spread s; the translation carries the source centroid
  // onto the template centroid. Example: source points equal to the template points shifted by
  // (10, 0) give a = 1, b = 0, tx = −10, ty = 0.
  double s = 0, num_a = 0, num_b = 0;
  for (std::size_t k : which) {
    const Point p = source_point(landmarks, k), t = template_point(k);
    const double dx = p.x - m.x, dy = p.y - m.y;
    const double ex = t.x - mt.x, ey = t.y - mt.y;
    s += dx * dx + dy * dy;
    num_a += dx * ex + dy * ey;
    num_b += dx * ey - dy * ex;
  }
  // s is the sum of squared distances from the source centroid. Below kDegenerate the chosen
  // landmarks sit on one point, and no scale or rotation can be solved.
  if (s < kDegenerate) return std::nullopt;
  SimilarityTransform t;
  t.a = num_a / s;
  t.b = num_b / s;
  t.tx = mt.x - (t.a * m.x - t.b * m.y);
  t.ty = mt.y - (t.b * m.x + t.a * m.y);
  return t;
}

// Lists the landmarks, among all five, that the transform places within 3 template pixels of their
// template point (squared distance at most 9).
std::vector<std::size_t> inliers(const std::array<float, 10>& landmarks,
                                 const SimilarityTransform& t) {
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < 5; ++k) {
    const Point p = source_point(landmarks, k), d = template_point(k);
    const double x = t.a * p.x - t.b * p.y + t.tx;
    const double y = t.b * p.x + t.a * p.y + t.ty;
    const double dist = (x - d.x) * (x - d.x) + (y - d.y) * (y - d.y);
    if (dist <= kInlierThreshold) out.push_back(k);
  }
  return out;
}

// Reads a whole file; throws tessary::Error with the system's reason.
std::string read_file_bytes(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(std::strerror(errno));
  std::string bytes;
  // The file is read in 64 KiB chunks until read returns 0.
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as a failure.
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      throw Error(std::strerror(err));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::vector<JerseyRead> full_image_jersey_reads(const LocalEngine& engine,
                                                const RgbImageView& image,
                                                const std::optional<std::filesystem::path>& path) {
  try {
    // The file-based reading is used only when both the photo path and the helper program are
    // known.
    const std::vector<NumberRead> reads = path && engine.vision_program
                                              ? read_jersey_numbers(engine, image, *path)
                                              : full_image_reads(engine, image);
    std::vector<JerseyRead> out;
    out.reserve(reads.size());
    for (const NumberRead& r : reads) {
      out.push_back({r.text, r.x, r.y, r.w, r.h, r.confidence});
    }
    return out;
  } catch (const std::exception& e) {
    log::target(kPipelineLogTarget)
        ->warn("local-detect: full-image OCR failed: {}", full_message(e));
    return {};
  }
}

}  // namespace

SimilarityTransform estimate_similarity(const std::array<float, 10>& landmarks) {
  // Each of the ten landmark pairs is fitted exactly as a two-point similarity. The inlier set of
  // the first pair with the strictly highest count is kept; later ties do not replace it.
  std::size_t best_count = 0;
  std::vector<std::size_t> best;
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t j = i + 1; j < 5; ++j) {
      const std::array<std::size_t, 2> pair{i, j};
      const auto t = fit(landmarks, pair);
      if (!t) continue;
      auto in = inliers(landmarks, *t);
      if (in.size() > best_count) {
        best_count = in.size();
        best = std::move(in);
      }
    }
  }
  // If every pair gave fewer than two inliers, the fit falls back to all five landmarks.
  if (best_count < 2) best = {0, 1, 2, 3, 4};
  // A least-squares fit over the kept inliers, so outlying landmarks do not pull the final
  // transform.
  const auto refit = fit(landmarks, best);
  if (!refit) throw Error("similarity refit on inliers failed");
  // a² + b² is the squared scale. warp_face divides by it, so a near-zero value is rejected here.
  if (refit->a * refit->a + refit->b * refit->b < kDegenerate) {
    throw Error("similarity transform is singular");
  }
  return *refit;
}

std::vector<std::uint8_t> warp_face(const RgbImageView& image, const SimilarityTransform& t) {
  // Zero-initialised, so crop pixels skipped by the loop stay black.
  std::vector<std::uint8_t> crop(kCropPixels * 3, 0);
  const double det = t.a * t.a + t.b * t.b;
  const auto width = static_cast<double>(image.width);
  const auto height = static_cast<double>(image.height);
  const std::size_t stride = std::size_t{image.width} * 3;
  // Out-of-photo neighbours read as 0, so crop pixels near the photo's edge blend toward black.
  auto sample = [&](long long px, long long py, std::size_t c) -> double {
    if (px < 0 || py < 0 || px >= static_cast<long long>(image.width) ||
        py >= static_cast<long long>(image.height)) {
      return 0.0;
    }
    return image
        .pixels[static_cast<std::size_t>(py) * stride + static_cast<std::size_t>(px) * 3 + c];
  };
  for (std::size_t y = 0; y < kCropSide; ++y) {
    for (std::size_t x = 0; x < kCropSide; ++x) {
      // Inverts x' = a·x − b·y + tx, y' = b·x + a·y + ty: the inverse of [[a, −b], [b, a]] is [[a,
      // b], [−b, a]] / (a² + b²). Example: a = 2, b = 0, tx = ty = 0 sends crop pixel (56, 56) to
      // photo point (28, 28).
      const double dx = static_cast<double>(x) - t.tx;
      const double dy = static_cast<double>(y) - t.ty;
      const double sx = (t.a * dx + t.b * dy) / det;
      const double sy = (-t.b * dx + t.a * dy) / det;
      // All four neighbours outside the photo (or a position no integer can hold): black.
      if (!(sx > -1.0 && sy > -1.0 && sx < width && sy < height)) continue;
      // fx and fy are the fractional offsets that weight the four neighbours. Example: sx = 10.25
      // gives x0 = 10 and fx = 0.25, so column 10 weighs 0.75 and column 11 weighs 0.25.
      const double fx0 = std::floor(sx), fy0 = std::floor(sy);
      const double fx = sx - fx0, fy = sy - fy0;
      const auto x0 = static_cast<long long>(fx0), y0 = static_cast<long long>(fy0);
      for (std::size_t c = 0; c < 3; ++c) {
        const double v =
            sample(x0, y0, c) * (1 - fx) * (1 - fy) + sample(x0 + 1, y0, c) * fx * (1 - fy) +
            sample(x0, y0 + 1, c) * (1 - fx) * fy + sample(x0 + 1, y0 + 1, c) * fx * fy;
        // The value is clamped, then truncated rather than rounded, so 200.7 becomes 200.
        crop[(y * kCropSide + x) * 3 + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return crop;
}

// Expects at least 112 · 112 · 3 bytes of packed RGB, as warp_face produces.
double focus_measure(std::span<const std::uint8_t> crop) {
  std::vector<float> grey(kCropPixels);
  for (std::size_t i = 0; i < kCropPixels; ++i) {
    // Standard Rec. 601 luma weights.
    grey[i] = 0.299f * static_cast<float>(crop[i * 3]) +
              0.587f * static_cast<float>(crop[i * 3 + 1]) +
              0.114f * static_cast<float>(crop[i * 3 + 2]);
  }
  double sum = 0, sum_sq = 0;
  // The one-pixel border is skipped so all four neighbours exist, which leaves 110 × 110 = 12100
  // samples.
  for (std::size_t y = 1; y + 1 < kCropSide; ++y) {
    for (std::size_t x = 1; x + 1 < kCropSide; ++x) {
      const std::size_t at = y * kCropSide + x;
      // up + down + left + right − 4·centre, summed as differences so that a flat crop
      // gives exactly 0 whatever rounding its grey value carries.
      const float c = grey[at];
      const float lap = ((grey[at - kCropSide] - c) + (grey[at + kCropSide] - c)) +
                        ((grey[at - 1] - c) + (grey[at + 1] - c));
      sum += lap;
      sum_sq += static_cast<double>(lap) * lap;
    }
  }
  constexpr double n = static_cast<double>((kCropSide - 2) * (kCropSide - 2));
  const double mean = sum / n;
  // The variance is computed as E[lap²] − mean². Rounding can push it slightly below zero, hence
  // the max.
  return static_cast<float>(std::max(sum_sq / n - mean * mean, 0.0));
}

std::vector<float> embed_face(const LocalEngine& engine, std::span<const std::uint8_t> crop) {
  if (!engine.recognizer_session) throw Error("the engine has no face recogniser");
  // Repacks the interleaved crop into channel planes, as the (1, 3, 112, 112) shape needs. Pixel
  // i's red goes to input[i], its green to input[12544 + i] and its blue to input[25088 + i].
  std::vector<float> input(kCropPixels * 3);
  for (std::size_t i = 0; i < kCropPixels; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      input[c * kCropPixels + i] =
          (static_cast<float>(crop[i * 3 + c]) - kRecognizerMean) / kRecognizerScale;
    }
  }
  static constexpr std::array<std::int64_t, 4> kShape{1, 3, kFaceCropSide, kFaceCropSide};
  std::vector<Tensor> outputs;
  try {
    outputs = engine.recognizer_session->run(input, kShape);
  } catch (const OnnxRunError& e) {
    // Each run stage gets its own context message, so the log says which step of the recogniser
    // failed.
    switch (e.stage()) {
      case OnnxRunError::Stage::kWrapInput:
        throw Error::wrap("wrapping the recognizer input as a runtime value", e);
      case OnnxRunError::Stage::kRun:
        throw Error::wrap("recognizer session.run", e);
      case OnnxRunError::Stage::kReadOutput:
        throw Error::wrap("extracting recognizer output tensor", e);
    }
    // Rethrows the original error unchanged if its stage is none of the three above.
    throw;
  }
  // Only the first output is used; any others are ignored.
  if (outputs.empty()) throw Error("recognizer returned no outputs");
  std::vector<float>& values = outputs.front().data;
  if (values.size() != kEmbeddingLength) {
    throw Error(fmt::format("recognizer returned {} elements, expected {}", values.size(),
                            kEmbeddingLength));
  }
  double sum_sq = 0;
  for (float v : values) {
    // Non-finite values are rejected before normalising, so one NaN cannot spread into all 512
    // values.
    if (!std::isfinite(v)) throw Error("recognizer returned a non-finite value");
    sum_sq += static_cast<double>(v) * v;
  }
  // Example: values (3, 4, 0, …) have norm 5 and become (0.6, 0.8, 0, …).
  const auto norm = static_cast<float>(std::max(std::sqrt(sum_sq), kNormFloor));
  for (float& v : values) v /= norm;
  return std::move(values);
}

std::optional<std::string> jersey_for_face(double x, double y, double w, double h,
                                           std::span<const JerseyRead> reads) {
  for (const JerseyRead& r : reads) {
    const double cx = r.x + r.w / 2;
    const double cy = r.y + r.h / 2;
    // The reading's centre is tested, not its box. Horizontally it must lie between 0.75 w left of
    // the face's left edge and 0.75 w right of its right edge; vertically, between the face's
    // bottom and five heights below it. Example: face (0.4, 0.2, 0.1, 0.1) accepts 0.325 ≤ cx ≤
    // 0.575 and 0.3 ≤ cy ≤ 0.8.
    if (x - 0.75 * w <= cx && cx <= x + 1.75 * w && y + h <= cy && cy <= y + 6 * h) {
      return r.text;
    }
  }
  return std::nullopt;
}

LocalDetectOutput detect_faces(const LocalEngine& engine, std::string_view bytes,
                               bool skip_full_image_ocr,
                               const std::optional<std::filesystem::path>& photo_path) {
  const auto start = Clock::now();
  // Decoding and detection are not caught here; their errors reach the caller.
  const RgbImage image = decode_photo(bytes);
  const RgbImageView view = image.view();
  const auto decoded = Clock::now();

  const std::vector<Detection> detections = scrfd_detect(engine, view);
  const auto detected = Clock::now();

  LocalDetectOutput out;
  // Readings are taken only when they are not skipped and the engine loaded the jersey pair.
  // Otherwise jersey_reads stays empty and no face gets a number.
  if (!skip_full_image_ocr && engine.jersey) {
    out.jersey_reads = full_image_jersey_reads(engine, view, photo_path);
  }
  const auto read = Clock::now();

  auto log = log::target(kPipelineLogTarget);
  // With no faces, the call logs and returns with face_count 0 but still keeps any jersey
  // readings.
  if (detections.empty()) {
    log->info("local-detect: {}x{} 0 faces — decode={}ms detect={}ms total={}ms ocr-reads={}",
              image.width, image.height, whole_ms(decoded - start), whole_ms(detected - decoded),
              whole_ms(Clock::now() - start), out.jersey_reads.size());
    return out;
  }

  // These totals add up over all faces, including the time spent on faces that were later dropped.
  Clock::duration align_time{}, embed_time{};
  for (const Detection& d : detections) {
    const auto align_start = Clock::now();
    SimilarityTransform transform;
    try {
      transform = estimate_similarity(d.landmarks);
    } catch (const std::exception& e) {
      align_time += Clock::now() - align_start;
      log->warn("alignment failed for face: {}", full_message(e));
      continue;
    }
    const std::vector<std::uint8_t> crop = warp_face(view, transform);
    const auto aligned = Clock::now();
    align_time += aligned - align_start;

    LocalFace face;
    // Focus is measured before embedding and is discarded along with the face if embedding fails.
    face.focus = focus_measure(crop);
    try {
      face.embedding = embed_face(engine, crop);
    } catch (const std::exception& e) {
      embed_time += Clock::now() - aligned;
      log->warn("embedding failed for face: {}", full_message(e));
      continue;
    }
    embed_time += Clock::now() - aligned;
    // The box and score are copied only after embedding succeeds, so a dropped face leaves nothing
    // in out.
    face.bbox_x = d.x;
    face.bbox_y = d.y;
    face.bbox_w = d.w;
    face.bbox_h = d.h;
    face.score = d.score;
    // Matched against the full-image readings taken before this loop.
    face.jersey =
        jersey_for_face(face.bbox_x, face.bbox_y, face.bbox_w, face.bbox_h, out.jersey_reads);
    out.faces.push_back(std::move(face));
  }
  // Counts the faces kept, which can be fewer than the detections.
  out.face_count = out.faces.size();

  std::vector<std::string> focus;
  for (const LocalFace& f : out.faces) {
    // A face without a focus value is logged as "?".
    focus.push_back(f.focus ? fmt::format("{:.1f}", *f.focus) : std::string("?"));
  }
  log->info(
      "local-detect: {}x{} {} faces — decode={}ms detect={}ms ocr={}ms align={}ms embed={}ms "
      "total={}ms ocr-reads={} focus=[{}]",
      image.width, image.height, out.face_count, whole_ms(decoded - start),
      whole_ms(detected - decoded), whole_ms(read - detected), whole_ms(align_time),
      whole_ms(embed_time), whole_ms(Clock::now() - start), out.jersey_reads.size(),
      fmt::join(focus, ", "));
  return out;
}

std::string read_photo_bytes(const std::filesystem::path& path) {
  try {
    return read_file_bytes(path);
  } catch (const std::exception& e) {
    // The system's reason is wrapped under "reading <path>".
    throw Error::wrap(fmt::format("reading {}", path.string()), e);
  }
}

LocalDetectOutput embed_subject_headshot(const LocalEngine& engine,
                                         const std::filesystem::path& path,
                                         bool skip_full_image_ocr) {
  // The path is passed on so the jersey reading may hand the file to the helper program.
  return detect_faces(engine, read_photo_bytes(path), skip_full_image_ocr, path);
}

// front() needs faces to be non-empty.
const LocalFace& best_face(const std::vector<LocalFace>& faces) {
  const LocalFace* best = &faces.front();
  for (const auto& f : faces) {
    // With <=, a later equal score replaces the current best, so the last of several tied faces
    // wins.
    if (best->score <= f.score) best = &f;
  }
  return *best;
}

std::optional<RgbImage> torso_crop(const RgbImageView& image, float x, float y, float w, float h) {
  const auto width = static_cast<float>(image.width);
  const auto height = static_cast<float>(image.height);
  // Example: a 1000 × 800 image and box (0.4, 0.1, 0.1, 0.1) give bx = 400, by = 80, bw = 100 and
  // bh = 80. That makes left 350, top 160, right 550 and bottom 400, so the crop is 200 × 240.
  const float bx = x * width, by = y * height, bw = w * width, bh = h * height;
  const float left = std::max(bx - 0.5f * bw, 0.0f);
  const float top = std::max(by + bh, 0.0f);
  const float right = std::min(bx + 1.5f * bw, width);
  const float bottom = std::min(by + 4.0f * bh, height);
  // Also false for NaN, so the integer conversions below always have a value in range.
  if (!(right - left >= 1.0f) || !(bottom - top >= 1.0f)) return std::nullopt;
  // These conversions truncate. Since col ≤ left and crop_w ≤ right − left, col + crop_w ≤ right ≤
  // width, and the same holds for rows, so every copied row stays inside the image.
  const auto crop_w = static_cast<std::uint32_t>(right - left);
  const auto crop_h = static_cast<std::uint32_t>(bottom - top);
  const auto col = static_cast<std::size_t>(left);
  const auto row = static_cast<std::size_t>(top);
  RgbImage out;
  out.width = crop_w;
  out.height = crop_h;
  out.pixels.resize(std::size_t{crop_w} * crop_h * 3);
  const std::size_t src_stride = std::size_t{image.width} * 3;
  const std::size_t row_bytes = std::size_t{crop_w} * 3;
  // Rows are copied one at a time because the source stride is the whole image width, not the crop
  // width.
  for (std::size_t r = 0; r < crop_h; ++r) {
    std::memcpy(out.pixels.data() + r * row_bytes,
                image.pixels.data() + (row + r) * src_stride + col * 3, row_bytes);
  }
  return out;
}

}  // namespace tessary::face
