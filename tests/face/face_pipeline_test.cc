// The per-photo pipeline: alignment, warp and focus as tables, the jersey region and the torso
// crop, then detect_faces and embed_subject_headshot end to end with generated detectors,
// recognisers and jersey readers on real encoded photos.
#include "face/local/pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <vips/vips8>

#include "catalog/vips_runtime.h"
#include "core/error.h"
#include "face/local/onnx.h"
#include "jersey_support.h"
#include "scrfd_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tessary::face {
namespace {

namespace fx = tessary::testing;
using scrfd_test::Placement;

// Interleaves the five template points as x, y pairs scaled and then shifted, so scale 2 and shift
// (30, 40) put point k at (2·Tx + 30, 2·Ty + 40); fitting those back to the template must give a =
// 0.5 and translation (−15, −20).
std::array<float, 10> template_points(double scale, double sx, double sy) {
  std::array<float, 10> p{};
  for (std::size_t k = 0; k < 5; ++k) {
    p[2 * k] = static_cast<float>(kAlignmentTemplate[k][0] * scale + sx);
    p[2 * k + 1] = static_cast<float>(kAlignmentTemplate[k][1] * scale + sy);
  }
  return p;
}

// Only core Error exceptions are turned into text; anything else thrown by f propagates and fails
// the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.full();
  }
  return "(no error)";
}

// A photo whose pixel (x, y) is (x mod 256, y mod 256, (x + y) mod 256).
RgbImage ramp(std::uint32_t w, std::uint32_t h) {
  // The buffer starts zeroed at w·h·3 bytes and every byte is then overwritten; below 256 × 256
  // each red and green value equals the pixel's own coordinate.
  RgbImage img{std::vector<std::uint8_t>(std::size_t{w} * h * 3), w, h};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(x % 256);
      p[1] = static_cast<std::uint8_t>(y % 256);
      p[2] = static_cast<std::uint8_t>((x + y) % 256);
    }
  }
  return img;
}

TEST(FaceAlignment, FitsTheTemplate) {
  struct Case {
    std::string name;
    std::array<float, 10> points;
    double a, b, tx, ty;
  };
  // Eyes (1, 2) follow one transform, mouth corners (4, 5) another, the nose neither: every
  // pair fits its own two points, so all tie at two inliers and the first pair (1, 2) wins.
  std::array<float, 10> split = template_points(2, 30, 40);
  // Points 4 and 5 (array indices 6 to 9) are taken from this second, larger fit, so only the eye
  // pair and the mouth pair are each self-consistent.
  const auto quarter = template_points(4, -20, 10);
  for (std::size_t k = 6; k < 10; ++k) split[k] = quarter[k];
  // The nose (indices 4 and 5) is moved far from both fits so neither transform counts it as an
  // inlier.
  split[4] = 500, split[5] = 20;
  // A quarter turn: (x, y) → (−y, x) in the photo, undone by a = 0, b = −1.
  std::array<float, 10> turned{};
  // Template point (Tx, Ty) lands at (200 − Ty, Tx); the expected a = 0, b = −1, tx = 0, ty = 200
  // maps photo (x, y) to (a·x − b·y + tx, b·x + a·y + ty) = (y, 200 − x), which recovers it.
  for (std::size_t k = 0; k < 5; ++k) {
    turned[2 * k] = static_cast<float>(-kAlignmentTemplate[k][1] + 200);
    turned[2 * k + 1] = static_cast<float>(kAlignmentTemplate[k][0]);
  }
  const std::vector<Case> cases = {
      {"template", template_points(1, 0, 0), 1, 0, 0, 0},
      {"template x2 shifted", template_points(2, 30, 40), 0.5, 0, -15, -20},
      {"ties keep the first pair", split, 0.5, 0, -15, -20},
      {"quarter turn", turned, 0, -1, 0, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SimilarityTransform t = estimate_similarity(c.points);
    // The scale and rotation terms are near 1, while the translation terms grow with the
    // coordinates, hence the looser tolerance on tx and ty.
    EXPECT_NEAR(t.a, c.a, 1e-5);
    EXPECT_NEAR(t.b, c.b, 1e-5);
    EXPECT_NEAR(t.tx, c.tx, 1e-3);
    EXPECT_NEAR(t.ty, c.ty, 1e-3);
  }
}

TEST(FaceAlignment, RefusesDegenerateLandmarks) {
  std::array<float, 10> same{};
  // All ten coordinates equal 42, so the five landmarks coincide and the fit has no direction to
  // measure.
  same.fill(42.0f);
  EXPECT_EQ(error_of([&] { estimate_similarity(same); }), "similarity refit on inliers failed");
  // A template blown up a million times is reported as singular rather than as a failed refit.
  EXPECT_EQ(error_of([&] { estimate_similarity(template_points(1e6, 0, 0)); }),
            "similarity transform is singular");
}

// Crop pixel (x, y) samples the photo at the inverse transform of the integer (x, y).
TEST(FaceWarp, SamplesThePhotoBilinearlyAndBlackOutside) {
  // At 256 × 256 the ramp never wraps in x or y, so a sampled red or green value reads back as the
  // source coordinate.
  const RgbImage photo = ramp(256, 256);
  struct Case {
    std::string name;
    double shift_x, shift_y;
  };
  // Integer shifts land every crop pixel on a photo pixel; fractional shifts force bilinear
  // blending between neighbours.
  for (const Case& c : {Case{"whole pixels", 30, 20}, Case{"between pixels", 30.5, 20.25}}) {
    SCOPED_TRACE(c.name);
    const auto crop =
        warp_face(photo.view(), estimate_similarity(template_points(2, c.shift_x, c.shift_y)));
    // The crop is always the 112 × 112 RGB face size, here 37632 bytes.
    ASSERT_EQ(crop.size(), 112u * 112u * 3u);
    // Sampling every seventh row and fifth column keeps the check short while still covering the
    // whole crop.
    for (std::size_t y = 0; y < 112; y += 7) {
      for (std::size_t x = 0; x < 112; x += 5) {
        // The face at half size: red follows x, green y, both truncated after interpolation.
        const double sx = 2.0 * static_cast<double>(x) + c.shift_x;
        const double sy = 2.0 * static_cast<double>(y) + c.shift_y;
        const std::uint8_t* px = &crop[(y * 112 + x) * 3];
        EXPECT_NEAR(px[0], std::floor(sx), 1) << x << "," << y;
        EXPECT_NEAR(px[1], std::floor(sy), 1) << x << "," << y;
        // Blue is (x + y) mod 256, which wraps inside the sampled area (x + y reaches about 490),
        // so blending across the wrap would be meaningless; it is only checked where no blending
        // happens.
        if (std::floor(sx) == sx && std::floor(sy) == sy) {
          EXPECT_NEAR(px[2], static_cast<int>(sx + sy) % 256, 1);
        }
      }
    }
  }
  // A face at the top-left corner: half of it lies outside the photo.
  const auto corner = warp_face(photo.view(), estimate_similarity(template_points(2, -100, -100)));
  auto at = [&](std::size_t x, std::size_t y) { return &corner[(y * 112 + x) * 3]; };
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(at(10, 10)[k], 0) << k;
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(at(100, 20)[k], 0) << k;
  // Crop (100, 100) reads photo (100, 100), whose red and green are both 100.
  EXPECT_NEAR(at(100, 100)[0], 100, 1);
  EXPECT_NEAR(at(100, 100)[1], 100, 1);
}

TEST(FaceFocus, IsTheVarianceOfTheInteriorLaplacian) {
  // A flat grey crop has a zero Laplacian everywhere, so its focus is exactly zero.
  std::vector<std::uint8_t> uniform(112 * 112 * 3, 128);
  std::vector<std::uint8_t> checker(112 * 112 * 3);
  std::vector<std::uint8_t> border_only(112 * 112 * 3, 0);
  for (std::size_t y = 0; y < 112; ++y) {
    for (std::size_t x = 0; x < 112; ++x) {
      const std::uint8_t v = (x + y) % 2 == 0 ? 255 : 0;
      for (std::size_t c = 0; c < 3; ++c) checker[(y * 112 + x) * 3 + c] = v;
      // Only the top row and the left column are white; the interior stays black.
      if (x == 0 || y == 0) {
        for (std::size_t c = 0; c < 3; ++c) border_only[(y * 112 + x) * 3 + c] = 255;
      }
    }
  }
  // Checkerboard: every interior Laplacian is ±4g with g the grey of white, half of each.
  const float g = 0.299f * 255.0f + 0.587f * 255.0f + 0.114f * 255.0f;
  // With ±4g in equal numbers the mean is zero and the variance is 16g²; the value is rounded
  // through float so the exact double comparison below matches a single-precision result.
  const double checker_focus = static_cast<float>(16.0 * static_cast<double>(g) * g);
  // The outer ring is not interior, but its neighbours see it: 110 + 110 − 0 pixels next to
  // it have L = g (the corner pixel (1, 1) sees two white neighbours: 2g).
  struct Case {
    std::string name;
    const std::vector<std::uint8_t>* crop;
    double focus;
  };
  // The interior is the 110 × 110 pixels that have all four neighbours inside the crop.
  const double n = 12100;
  const double white = 0.299f * 255.0f + 0.587f * 255.0f + 0.114f * 255.0f;
  // Row 1 and column 1 each contribute 110 pixels but share (1, 1), giving 218 pixels at g and one
  // at 2g whose square is 4g².
  const double sum = 218 * white + 2 * white;  // 218 pixels of g, one of 2g
  const double sum_sq = 218 * white * white + 4 * white * white;
  // Variance is the mean of the squares minus the squared mean over all 12100 interior pixels,
  // rounded through float like the checkerboard value.
  const double border_focus = static_cast<float>(sum_sq / n - (sum / n) * (sum / n));
  for (const Case& c :
       {Case{"uniform", &uniform, 0.0}, Case{"checkerboard", &checker, checker_focus},
        Case{"white outer ring", &border_only, border_focus}}) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(focus_measure(*c.crop), c.focus);
  }
}

TEST(FaceJersey, AttachesTheFirstReadingCentredBelowTheFace) {
  // Face box in binary-exact fractions; the region is x ∈ [0.15625, 0.46875] and
  // y ∈ [0.1875, 0.5].
  const double x = 0.25, y = 0.125, w = 0.125, h = 0.0625;
  // Builds a 0.0625-square reading centred on (cx, cy), so each case is decided by the reading's
  // centre alone.
  auto centred = [](std::string text, double cx, double cy) {
    return JerseyRead{std::move(text), cx - 0.03125, cy - 0.03125, 0.0625, 0.0625, 0.9f};
  };
  struct Case {
    std::string name;
    std::vector<JerseyRead> reads;
    std::optional<std::string> jersey;
  };
  // Both bounds are inclusive: centres exactly on the chin line, at six face heights, at 0.75
  // widths left and at 1.75 widths right are kept, and a hundredth of a face size past them is
  // not.
  const std::vector<Case> cases = {
      {"on the chin line", {centred("7", 0.3125, y + h)}, "7"},
      {"at six face heights", {centred("8", 0.3125, y + 6 * h)}, "8"},
      {"past six face heights", {centred("9", 0.3125, y + 6.01 * h)}, std::nullopt},
      {"above the chin", {centred("9", 0.3125, y + 0.99 * h)}, std::nullopt},
      {"left bound", {centred("3", x - 0.75 * w, 0.25)}, "3"},
      {"right bound", {centred("4", x + 1.75 * w, 0.25)}, "4"},
      {"past the right", {centred("5", x + 1.76 * w, 0.25)}, std::nullopt},
      {"first of two",
       {centred("5", 0.0, 0.0), centred("12", 0.3, 0.3), centred("21", 0.3, 0.3)},
       "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jersey_for_face(x, y, w, h, c.reads), c.jersey);
  }
}

TEST(TorsoCrop, CutsTheRegionBelowTheFace) {
  // On a 200 × 100 ramp the face (0.25, 0.125, 0.125, 0.125) is 50, 12.5, 25 and 12.5 pixels, and
  // the expected region 37, 25, 50, 37 fits a span from half a face width left of the box to 1.5
  // widths right, and from the chin down three face heights, truncated to whole pixels.
  const RgbImage photo = ramp(200, 100);
  struct Case {
    std::string name;
    float x, y, w, h;
    std::optional<std::array<std::uint32_t, 4>> region;  // left, top, width, height
  };
  const std::vector<Case> cases = {
      {"inside", 0.25f, 0.125f, 0.125f, 0.125f, {{37, 25, 50, 37}}},
      {"past the left and bottom", 0.0f, 0.5f, 0.25f, 0.25f, {{0, 75, 75, 25}}},
      {"touching the bottom edge", 0.4f, 0.75f, 0.1f, 0.25f, std::nullopt},
      {"off the right", 1.5f, 0.1f, 0.1f, 0.1f, std::nullopt},
      {"not a number", std::numeric_limits<float>::quiet_NaN(), 0.1f, 0.1f, 0.1f, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto crop = torso_crop(photo.view(), c.x, c.y, c.w, c.h);
    ASSERT_EQ(crop.has_value(), c.region.has_value());
    if (!crop) continue;
    const auto [left, top, width, height] = *c.region;
    EXPECT_EQ(crop->width, width);
    EXPECT_EQ(crop->height, height);
    ASSERT_EQ(crop->pixels.size(), std::size_t{width} * height * 3);
    // Ramp values equal coordinates mod 256, so the first and last pixels confirm the crop's
    // top-left and bottom-right corners.
    EXPECT_EQ(crop->pixels[0], left % 256);
    EXPECT_EQ(crop->pixels[1], top % 256);
    const std::uint8_t* last = &crop->pixels[crop->pixels.size() - 3];
    EXPECT_EQ(last[0], (left + width - 1) % 256);
    EXPECT_EQ(last[1], (top + height - 1) % 256);
  }
}

// Encoded photos with two faces drawn at known places, detectors that find them there and
// recognisers that map the pooled aligned crop linearly.
class DetectFaces : public ::testing::Test {
 protected:
  // Each test decodes and encodes through libvips, which must be started first.
  void SetUp() override { catalog::ensure_vips(); }

  // Two different faces at (100, 100) and (400, 100) and a copy of the first at (100, 400),
  // each 112 × 112 at scale 1 (the template itself, shifted).
  static std::string photo_png() {
    // A 640 × 640 photo on a flat grey of 30, so the faces are the only detail in it.
    RgbImage img{std::vector<std::uint8_t>(640 * 640 * 3, 30), 640, 640};
    // The seed changes every channel's pattern, so seeds 1 and 3 give different faces while the
    // two seed-1 faces are identical.
    auto draw = [&](int left, int top, int seed) {
      for (int y = 0; y < 112; ++y) {
        for (int x = 0; x < 112; ++x) {
          std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(top + y) * 640 +
                                         static_cast<std::size_t>(left + x)) *
                                        3];
          p[0] = static_cast<std::uint8_t>((x * 2 + y * seed) % 256);
          p[1] = static_cast<std::uint8_t>((y * 2 + seed * 40) % 256);
          p[2] = static_cast<std::uint8_t>((x * seed + 50) % 256);
        }
      }
    };
    draw(100, 100, 1);
    draw(400, 100, 3);
    draw(100, 400, 1);
    // new_from_memory reads img's buffer without owning it, so the encode must finish while img is
    // still alive.
    vips::VImage v = vips::VImage::new_from_memory(img.pixels.data(), img.pixels.size(), 640, 640,
                                                   3, VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    size_t size = 0;
    // PNG is lossless, so decoding returns these exact pixels and the crop checks can use a
    // tolerance of 1.
    v.write_to_buffer(".png", &buf, &size);
    std::string bytes(static_cast<const char*>(buf), size);
    // libvips allocates the encoded buffer with GLib, so it is released with g_free once it has
    // been copied into the string.
    g_free(buf);
    return bytes;
  }

  // A detection whose box is the 112 × 112 square at (left, top) and whose landmarks lie on
  // the template shifted there.
  static Placement face_at(int stride, int col, int row, float score, double left, double top) {
    Placement p{stride, col, row, 0, score, {}, {}};
    const double cx = scrfd_test::centre_x(p), cy = scrfd_test::centre_y(p);
    // Distances are in stride units from the anchor centre, chosen so the decoded box is exactly
    // left..left+112 by top..top+112.
    p.dist = {static_cast<float>((cx - left) / stride), static_cast<float>((cy - top) / stride),
              static_cast<float>((left + 112 - cx) / stride),
              static_cast<float>((top + 112 - cy) / stride)};
    p.kps = scrfd_test::template_offsets(p, 1, left, top);
    return p;
  }

  std::vector<Placement> three_faces() {
    // One face per stride with descending scores, so the output order matches the corner and score
    // tables the tests keep.
    return {face_at(8, 19, 19, 0.9f, 100, 100), face_at(16, 28, 9, 0.8f, 400, 100),
            face_at(32, 5, 14, 0.7f, 100, 400)};
  }

  std::unique_ptr<LocalEngine> engine(const std::vector<Placement>& faces,
                                      std::int64_t outputs = 512, std::vector<float> weights = {}) {
    // An empty weight list means the generated weights; tests pass other counts or weights to make
    // the recogniser misbehave.
    if (weights.empty()) weights = scrfd_test::recognizer_weights(outputs);
    return models_.engine(models_.detector(faces), models_.recognizer(outputs, weights));
  }

  // What the recogniser model computes for an aligned crop: the crop normalised to -1..1,
  // pooled over 16 × 16 blocks, times the weights, L2-normalised.
  static std::vector<float> expected_embedding(const std::vector<std::uint8_t>& crop) {
    const auto w = scrfd_test::recognizer_weights(512);
    // 147 pooled values are 3 channels × 7 × 7 blocks, since 112 / 16 = 7, stored channel first.
    std::vector<double> pooled(147, 0);
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t by = 0; by < 7; ++by) {
        for (std::size_t bx = 0; bx < 7; ++bx) {
          double sum = 0;
          for (std::size_t y = by * 16; y < by * 16 + 16; ++y) {
            for (std::size_t x = bx * 16; x < bx * 16 + 16; ++x) {
              sum += (crop[(y * 112 + x) * 3 + c] - 127.5) / 127.5;
            }
          }
          // Each block value is the mean of its 256 normalised pixels.
          pooled[c * 49 + by * 7 + bx] = sum / 256;
        }
      }
    }
    std::vector<double> out(512, 0);
    for (std::size_t i = 0; i < 147; ++i) {
      // Weights are read as a 147 × 512 row-major matrix, pooled input row by output column.
      for (std::size_t j = 0; j < 512; ++j) out[j] += pooled[i] * w[i * 512 + j];
    }
    double norm = 0;
    for (double v : out) norm += v * v;
    // Dividing by the Euclidean norm gives unit length, so dot products between embeddings are
    // cosine similarities.
    norm = std::sqrt(norm);
    std::vector<float> e;
    for (double v : out) e.push_back(static_cast<float>(v / norm));
    return e;
  }

  scrfd_test::Models models_;
  // The encoded photo is built once per test and shared by every case in it.
  const std::string photo_ = photo_png();
};

TEST_F(DetectFaces, EmbedsEveryFaceFromItsAlignedCrop) {
  auto eng = engine(three_faces());
  fx::LogCapture log(kPipelineLogTarget);
  // The third argument skips the jersey reading, which is why no reads come back.
  const LocalDetectOutput out = detect_faces(*eng, photo_, true);
  ASSERT_EQ(out.face_count, 3u);
  ASSERT_EQ(out.faces.size(), 3u);
  EXPECT_TRUE(out.jersey_reads.empty());

  const RgbImage photo = decode_photo(photo_);
  // The detector is run again on the decoded photo to get the same landmarks the pipeline aligned
  // with.
  const auto detections = scrfd_detect(*eng, photo.view());
  ASSERT_EQ(detections.size(), 3u);
  const std::array<std::pair<int, int>, 3> corners = {{{100, 100}, {400, 100}, {100, 400}}};
  const std::array<double, 3> scores = {0.9, 0.8, 0.7};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const LocalFace& f = out.faces[i];
    EXPECT_NEAR(f.score, scores[i], 1e-6);
    EXPECT_NEAR(f.bbox_x, corners[i].first / 640.0, 1e-6);
    EXPECT_NEAR(f.bbox_y, corners[i].second / 640.0, 1e-6);
    EXPECT_NEAR(f.bbox_w, 112 / 640.0, 1e-6);
    EXPECT_NEAR(f.bbox_h, 112 / 640.0, 1e-6);
    ASSERT_EQ(f.embedding.size(), 512u);
    const auto crop = warp_face(photo.view(), estimate_similarity(detections[i].landmarks));
    // The crop is the drawn face itself (the landmarks lie on the shifted template).
    for (std::size_t at = 0; at < crop.size(); at += 97) {
      const std::size_t x = (at / 3) % 112, y = (at / 3) / 112, c = at % 3;
      const std::size_t src = ((y + static_cast<std::size_t>(corners[i].second)) * 640 + x +
                               static_cast<std::size_t>(corners[i].first)) *
                                  3 +
                              c;
      ASSERT_NEAR(crop[at], photo.pixels[src], 1) << x << "," << y;
    }
    const auto expected = expected_embedding(crop);
    for (std::size_t j = 0; j < 512; ++j) ASSERT_NEAR(f.embedding[j], expected[j], 1e-4) << j;
    ASSERT_TRUE(f.focus);
    EXPECT_GT(*f.focus, 0.0);
    EXPECT_FALSE(f.jersey);
  }
  // The same face drawn twice embeds the same; a different face does not.
  double same = 0, other = 0;
  for (std::size_t j = 0; j < 512; ++j) {
    same += out.faces[0].embedding[j] * out.faces[2].embedding[j];
    other += out.faces[0].embedding[j] * out.faces[1].embedding[j];
  }
  // Faces 0 and 2 are identical drawings, so their embeddings should be nearly parallel.
  EXPECT_GT(same, 0.9999);
  EXPECT_LT(other, 0.99);

  const std::string text = log.text();
  EXPECT_NE(text.find("info local-detect: 640x640 3 faces — decode="), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("ocr-reads=0 focus=[{:.1f}, {:.1f}, {:.1f}]", *out.faces[0].focus,
                                  *out.faces[1].focus, *out.faces[2].focus)),
            std::string::npos)
      << text;
}

// Workers share the engine's sessions: photos of two sizes processed at once on four threads
// give what one thread gives.
TEST_F(DetectFaces, WorkersSharingTheEngineGetTheSameFaces) {
  auto eng = engine(three_faces());
  const LocalDetectOutput alone = detect_faces(*eng, photo_, true);
  ASSERT_EQ(alone.face_count, 3u);
  // A plain 300 × 200 grey photo; the generated detector emits the same three placements whatever
  // it is given, but its different letterbox changes the crops.
  vips::VImage small = (vips::VImage::black(300, 200, vips::VImage::option()->set("bands", 3)) + 60)
                           .cast(VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t size = 0;
  small.write_to_buffer(".png", &buf, &size);
  const std::string other(static_cast<const char*>(buf), size);
  g_free(buf);

  // The small photo's reference comes from a thread whose buffers are fresh.
  LocalDetectOutput alone_small;
  // A new thread has never processed the large photo, so this reference cannot inherit anything
  // left behind by it.
  std::thread([&] { alone_small = detect_faces(*eng, other, true); }).join();
  ASSERT_EQ(alone_small.face_count, 3u);

  std::vector<LocalDetectOutput> results(8);
  // char rather than bool, since vector<bool> packs bits and concurrent writes to neighbouring
  // entries from different threads would race.
  std::vector<char> of_big(8, 0);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t round = 0; round < 2; ++round) {
        // Threads start on different photos and alternate, so each processes both sizes in an
        // order that differs between threads.
        const bool big = (t + round) % 2 == 0;
        results[t * 2 + round] = detect_faces(*eng, big ? photo_ : other, true);
        of_big[t * 2 + round] = big;
      }
    });
  }
  for (auto& w : workers) w.join();
  for (std::size_t k = 0; k < results.size(); ++k) {
    const LocalDetectOutput& r = results[k];
    const LocalDetectOutput& expected = of_big[k] ? alone : alone_small;
    ASSERT_EQ(r.faces.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      // Exact equality: running alongside other threads must not change a single bit of the
      // result.
      EXPECT_EQ(r.faces[i].embedding, expected.faces[i].embedding) << k << " " << i;
      EXPECT_EQ(r.faces[i].focus, expected.faces[i].focus) << k << " " << i;
      EXPECT_EQ(r.faces[i].score, expected.faces[i].score) << k << " " << i;
    }
  }
}

TEST_F(DetectFaces, LeavesOutFacesThatFailAStage) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto nan_weights = scrfd_test::recognizer_weights(512);
  // One NaN weight feeds every output, so every face's embedding turns non-finite and all are
  // dropped.
  nan_weights[7] = nan;
  Placement coincident = face_at(8, 60, 60, 0.95f, 0, 0);
  // Equal offsets put all five landmarks on one point, so alignment fails for this face alone.
  coincident.kps.fill(0.25f);
  struct Case {
    std::string name;
    std::vector<Placement> faces;
    std::int64_t outputs;
    std::vector<float> weights;
    std::size_t kept;
    std::string warn;
  };
  const std::vector<Case> cases = {
      {"511 values",
       three_faces(),
       511,
       {},
       0,
       "warning embedding failed for face: recognizer returned 511 elements, expected 512"},
      {"not a number", three_faces(), 512, nan_weights, 0,
       "warning embedding failed for face: recognizer returned a non-finite value"},
      {"coincident landmarks",
       {coincident, face_at(8, 19, 19, 0.9f, 100, 100)},
       512,
       {},
       1,
       "warning alignment failed for face: similarity refit on inliers failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto eng = engine(c.faces, c.outputs, c.weights);
    fx::LogCapture log(kPipelineLogTarget);
    const LocalDetectOutput out = detect_faces(*eng, photo_, true);
    EXPECT_EQ(out.faces.size(), c.kept);
    EXPECT_EQ(out.face_count, c.kept);
    EXPECT_TRUE(log.has_line(c.warn)) << log.text();
    // The surviving face must be the 0.9 one; the higher-scoring coincident face is the one
    // dropped.
    if (c.kept == 1) {
      EXPECT_NEAR(out.faces[0].score, 0.9, 1e-6);
    }
  }
}

TEST_F(DetectFaces, NoFacesIsASuccessWithItsOwnSummary) {
  auto eng = engine({});
  fx::LogCapture log(kPipelineLogTarget);
  // Jersey reading is not skipped here, yet with no faces the summary line ends at ocr-reads=0
  // with no focus list.
  const LocalDetectOutput out = detect_faces(*eng, photo_, false);
  EXPECT_TRUE(out.faces.empty());
  EXPECT_EQ(out.face_count, 0u);
  EXPECT_NE(log.text().find("info local-detect: 640x640 0 faces — decode="), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("ms ocr-reads=0\n"), std::string::npos) << log.text();
}

// The jersey pair reads one number below the first face; skipping the reading, or a reading
// that fails, leaves the faces without numbers.
TEST_F(DetectFaces, ReadsJerseyNumbersBelowFaces) {
  jersey_test::Models jersey;
  // The number's centre is (160, 290) in the 640 photo, inside the region below face 0 (x about
  // 0.025..0.46, y from 0.33) but outside those of faces 1 and 2.
  const auto number_box = jersey_test::corners(140, 260, 180, 320, 0.9f);
  struct Case {
    std::string name;
    bool skip;
    bool broken_detector;
    std::size_t reads;
    std::optional<std::string> jersey;
  };
  for (const Case& c : {Case{"read", false, false, 1, "23"}, Case{"skipped", true, false, 0, {}},
                        Case{"failed", false, true, 0, {}}}) {
    SCOPED_TRACE(c.name);
    // A bare 1 × 7 output makes the jersey detector fail, which must be logged as a warning while
    // the faces are still returned.
    const auto yolo = c.broken_detector ? jersey.detector_output({1, 7}, std::vector<float>(7))
                                        : jersey.detector({number_box});
    LocalEngine pair = jersey.engine(yolo, jersey.reader("23"));
    auto eng = engine(three_faces());
    // The jersey pair is moved into the face engine so one engine carries detector, recogniser and
    // jersey models.
    eng->jersey = std::move(pair.jersey);
    fx::LogCapture log(kPipelineLogTarget);
    const LocalDetectOutput out = detect_faces(*eng, photo_, c.skip);
    ASSERT_EQ(out.faces.size(), 3u);
    EXPECT_EQ(out.jersey_reads.size(), c.reads);
    EXPECT_EQ(out.faces[0].jersey, c.jersey);
    EXPECT_FALSE(out.faces[1].jersey);
    EXPECT_FALSE(out.faces[2].jersey);
    if (c.reads == 1) {
      EXPECT_EQ(out.jersey_reads[0].text, "23");
      EXPECT_NEAR(out.jersey_reads[0].x, 140.0 / 640, 1e-6);
      EXPECT_NEAR(out.jersey_reads[0].y, 260.0 / 640, 1e-6);
    }
    EXPECT_EQ(c.broken_detector,
              log.text().find("warning local-detect: full-image OCR failed: ") != std::string::npos)
        << log.text();
  }
}

TEST_F(DetectFaces, HeadshotFilesAreReadWhole) {
  fx::TempDir tmp;
  auto eng = engine(three_faces());
  const auto good = tmp / "headshot.png";
  // The same PNG written to disk must give the same three faces as the in-memory bytes.
  std::ofstream(good, std::ios::binary) << photo_;
  EXPECT_EQ(embed_subject_headshot(*eng, good, true).face_count, 3u);

  catalog::ensure_vips();
  vips::VImage img = (vips::VImage::black(200, 200, vips::VImage::option()->set("bands", 3)) + 90)
                         .cast(VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t size = 0;
  img.write_to_buffer(".jpg", &buf, &size);
  const auto truncated = tmp / "truncated.jpg";
  // Only the first half of the JPEG is written, leaving a file that opens but cannot be decoded.
  std::ofstream(truncated, std::ios::binary)
      .write(static_cast<const char*>(buf), static_cast<std::streamsize>(size / 2));
  g_free(buf);

  const auto missing = tmp / "missing.jpg";
  // A missing file is reported with its path and the system's error text.
  EXPECT_EQ(error_of([&] { embed_subject_headshot(*eng, missing, true); }),
            "reading " + missing.string() + ": No such file or directory");
  try {
    embed_subject_headshot(*eng, truncated, true);
    ADD_FAILURE() << "a truncated JPEG decoded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "decoding image");
  }
}

}  // namespace
}  // namespace tessary::face
