// The face detector with generated SCRFD models: head classification, anchor decoding at
// each stride through the letterbox, selection, clamping, the contract errors, and a model
// driven by the input pixels that shows the tensor layout.
#include "face/local/detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <vips/vips8>

#include "catalog/vips_runtime.h"
#include "core/error.h"
#include "face/local/loader.h"
#include "scrfd_support.h"
#include "support/log_capture.h"

namespace tessary::face {
namespace {

namespace fx = tessary::testing;
using scrfd_test::Placement;

RgbImage blank(std::uint32_t w, std::uint32_t h) {
  return RgbImage{std::vector<std::uint8_t>(std::size_t{w} * h * 3, 0), w, h};
}

std::string error_of(const LocalEngine& engine, const RgbImage& image) {
  try {
    scrfd_detect(engine, image.view());
  } catch (const Error& e) {
    return e.full();
  }
  return "(no error)";
}

class FaceDetector : public ::testing::Test {
 protected:
  // Stride-32 scores from the mean red of each 32 × 32 cell, boxes 0.5 strides around the
  // cell's corner.
  std::unique_ptr<LocalEngine> red_cell_engine() {
    auto heads = scrfd_test::heads({});
    for (auto& h : heads) {
      if (h.spec.name == "497") std::fill(h.values.begin(), h.values.end(), 0.5f);
    }
    auto path = models_.next_path("red-cells");
    fx::write_red_cell_detector(path, heads);
    return models_.engine(path);
  }
  std::vector<Detection> detect(const std::vector<Placement>& faces, const RgbImage& image) {
    auto engine = models_.engine(models_.detector(faces));
    return scrfd_detect(*engine, image.view());
  }
  scrfd_test::Models models_;
};

// One face per stride at a known cell: the box comes back as fractions and the landmarks as
// photo pixels after the letterbox scale, whatever the photo's shape or whether it was
// enlarged.
TEST_F(FaceDetector, DecodesAnchorsOfEveryStrideThroughTheLetterbox) {
  const std::vector<Placement> faces = {
      {8,
       20,
       10,
       1,
       0.9f,
       {1.5f, 2.0f, 2.5f, 3.0f},
       {-1, -0.5f, 1, -0.5f, 0, 0.25f, -0.75f, 1, 0.75f, 1}},
      {16,
       30,
       5,
       0,
       0.8f,
       {2.0f, 1.0f, 0.5f, 4.0f},
       {0.5f, 0.5f, 1, 1, 1.5f, 1.5f, 2, 2, 2.5f, 2.5f}},
      {32,
       12,
       15,
       1,
       0.7f,
       {1.0f, 1.0f, 1.0f, 1.0f},
       {-0.25f, 0, 0.25f, 0, 0, 0.5f, -0.25f, 1, 0.25f, 1}},
  };
  struct Case {
    std::uint32_t w, h;
    float scale;
  };
  for (const Case& c : {Case{1280, 960, 0.5f}, Case{960, 1280, 0.5f}, Case{400, 300, 1.6f}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    const auto got = detect(faces, blank(c.w, c.h));
    ASSERT_EQ(got.size(), 3u);
    const float inv = 1.0f / c.scale;
    for (std::size_t i = 0; i < 3; ++i) {
      const Placement& p = faces[i];
      const Detection& d = got[i];
      const auto stride = static_cast<float>(p.stride);
      const float cx = scrfd_test::centre_x(p), cy = scrfd_test::centre_y(p);
      const float x1 = cx - p.dist[0] * stride, y1 = cy - p.dist[1] * stride;
      const float x2 = cx + p.dist[2] * stride, y2 = cy + p.dist[3] * stride;
      EXPECT_FLOAT_EQ(d.score, p.score);
      EXPECT_FLOAT_EQ(d.x, x1 * inv / static_cast<float>(c.w));
      EXPECT_FLOAT_EQ(d.y, y1 * inv / static_cast<float>(c.h));
      EXPECT_FLOAT_EQ(d.w, (x2 - x1) * inv / static_cast<float>(c.w));
      EXPECT_FLOAT_EQ(d.h, (y2 - y1) * inv / static_cast<float>(c.h));
      for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_FLOAT_EQ(d.landmarks[2 * k], (cx + p.kps[2 * k] * stride) * inv);
        EXPECT_FLOAT_EQ(d.landmarks[2 * k + 1], (cy + p.kps[2 * k + 1] * stride) * inv);
      }
    }
  }
}

TEST_F(FaceDetector, KeepsScoresFromTheThresholdUp) {
  const auto got = detect({{8, 10, 10, 0, 0.4f}, {8, 40, 40, 0, 0.3999f}, {16, 5, 30, 1, 0.3f}},
                          blank(640, 640));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FLOAT_EQ(got[0].score, 0.4f);
}

// Two boxes in one cell, the second of width 10 and height 10 × bottom / 1.25 inside the
// first's 10 × 10: their IoU is the second's area over 100.
TEST_F(FaceDetector, SuppressesOnlyOverlapsAboveTheThreshold) {
  struct Case {
    float bottom;  // stride units of the smaller box
    std::size_t kept;
  };
  for (const Case& c : {Case{0.5f, 2}, Case{0.5125f, 1}}) {
    SCOPED_TRACE(c.bottom);
    const auto got = detect(
        {{8, 20, 20, 0, 0.9f, {0, 0, 1.25f, 1.25f}}, {8, 20, 20, 1, 0.8f, {0, 0, 1.25f, c.bottom}}},
        blank(640, 640));
    ASSERT_EQ(got.size(), c.kept);
    EXPECT_FLOAT_EQ(got[0].score, 0.9f);
  }
}

TEST_F(FaceDetector, KeepsTheTwentyBestOfManySeparatedFaces) {
  std::vector<Placement> faces;
  for (int i = 0; i < 25; ++i) {
    // Scores rise and fall so generation order is not score order.
    const float score = 0.5f + 0.01f * static_cast<float>((i * 7) % 25);
    faces.push_back({8, 4 + (i % 5) * 15, 4 + (i / 5) * 15, 0, score});
  }
  const auto got = detect(faces, blank(640, 640));
  ASSERT_EQ(got.size(), 20u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_FLOAT_EQ(got[i].score, 0.5f + 0.01f * static_cast<float>(24 - i)) << i;
  }
}

TEST_F(FaceDetector, EqualScoresKeepStrideThenRowOrder) {
  const auto got =
      detect({{32, 2, 2, 0, 0.6f}, {8, 60, 60, 1, 0.6f}, {16, 5, 5, 0, 0.6f}, {8, 10, 10, 0, 0.6f}},
             blank(640, 640));
  ASSERT_EQ(got.size(), 4u);
  // Generation order: stride 8 rows (cell 10,10 then 60,60), stride 16, stride 32.
  const std::array<float, 4> expected_x = {72.0f, 472.0f, 64.0f, 32.0f};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(got[i].x * 640.0f, expected_x[i]) << i;
}

TEST_F(FaceDetector, DropsRowsThatAreNotNumbers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Placement bad_kps{8, 30, 30, 0, 0.95f};
  bad_kps.kps[3] = nan;
  const auto got = detect(
      {{8, 10, 10, 0, nan}, {16, 20, 20, 0, 0.9f, {1, inf, 1, 1}}, bad_kps, {32, 5, 5, 0, 0.5f}},
      blank(640, 640));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FLOAT_EQ(got[0].score, 0.5f);
}

TEST_F(FaceDetector, ClampsEachBoxValueOnItsOwn) {
  // Left edge: x1 = 8 - 3·8 < 0 becomes 0 with the width kept; right edge: x stays and
  // x + w passes 1.
  const auto got = detect({{8, 1, 40, 0, 0.9f, {3, 1, 3, 1}}, {8, 78, 10, 0, 0.8f, {1, 1, 4, 1}}},
                          blank(640, 640));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FLOAT_EQ(got[0].x, 0.0f);
  EXPECT_FLOAT_EQ(got[0].w, 48.0f / 640.0f);
  EXPECT_FLOAT_EQ(got[1].x, 616.0f / 640.0f);
  EXPECT_FLOAT_EQ(got[1].w, 40.0f / 640.0f);
  EXPECT_GT(got[1].x + got[1].w, 1.0f);
}

TEST_F(FaceDetector, ReportsOutputsOutsideTheContract) {
  auto base = scrfd_test::heads({});
  auto with = [&](auto edit) {
    auto heads = base;
    edit(heads);
    return heads;
  };
  auto find = [](std::vector<fx::ConstantOutput> & heads, const std::string& name) -> auto& {
    for (auto& h : heads) {
      if (h.spec.name == name) return h;
    }
    throw std::logic_error(name);
  };
  struct Case {
    std::string name;
    std::vector<fx::ConstantOutput> heads;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"last dimension 3", with([&](auto& h) {
         find(h, "454") = {{"454", {1, 12800, 3}}, std::vector<float>(38400)};
       }),
       "output 454 unexpected last-dim 3 (shape [1, 12800, 3])"},
      {"two buckets",
       {{{"448", {12800, 1}}, std::vector<float>(12800)},
        {{"471", {3200, 1}}, std::vector<float>(3200)}},
       "expected 3 distinct stride bucket sizes, got [3200, 12800]"},
      {"four buckets", with([&](auto& h) {
         h.push_back({{"extra", {1, 100, 1}}, std::vector<float>(100)});
       }),
       "expected 3 distinct stride bucket sizes, got [100, 800, 3200, 12800]"},
      {"missing kps head",
       with([&](auto& h) { std::erase_if(h, [](auto& o) { return o.spec.name == "477"; }); }),
       "stride bucket 3200: missing kps head"},
      {"rows beyond the anchors", with([&](auto& h) {
         find(h, "494") = {{"494", {1000, 1}}, std::vector<float>(1000)};
         find(h, "497") = {{"497", {1000, 4}}, std::vector<float>(4000)};
         find(h, "500") = {{"500", {1000, 10}}, std::vector<float>(10000)};
       }),
       "stride bucket 1000: 1000 rows exceed the anchors of stride 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = models_.engine(models_.detector(c.heads));
    EXPECT_EQ(error_of(*engine, blank(640, 480)), c.error);
  }
}

TEST_F(FaceDetector, RefusesAPhotoTooThinToLetterbox) {
  auto engine = models_.engine(models_.detector(std::vector<Placement>{}));
  EXPECT_EQ(error_of(*engine, blank(1, 5000)), "image 1x5000 is too small to letterbox");
}

TEST_F(FaceDetector, LogsTheLetterboxAndTheStages) {
  auto engine = models_.engine(models_.detector(std::vector<Placement>{}));
  fx::LogCapture log(kDetectorLogTarget);
  EXPECT_TRUE(scrfd_detect(*engine, blank(1280, 960).view()).empty());
  const std::string text = log.text();
  EXPECT_NE(text.find("info letterbox-inner: src=1280x960 dst=640x480 resize="), std::string::npos)
      << text;
  EXPECT_NE(text.find("info scrfd: letterbox="), std::string::npos) << text;
  EXPECT_NE(text.find("ms ort.run="), std::string::npos) << text;
}

// The stride-32 score of each cell is the model's mean of the first input plane over it, so
// the scores show which pixels reach plane 0, how they are normalised and where the photo
// sits in the letterbox.
TEST_F(FaceDetector, FillsRedPlaneFirstNormalisedFromTheTopLeft) {
  auto engine = red_cell_engine();

  // 640 × 320: letterboxed at scale 1 into the top half. Green and blue are bright
  // everywhere, red only in two cells.
  RgbImage image = blank(640, 320);
  for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
    image.pixels[i + 1] = 255;
    image.pixels[i + 2] = 255;
  }
  auto paint_red = [&](int col, int row, std::uint8_t red) {
    for (int y = row * 32; y < row * 32 + 32; ++y) {
      for (int x = col * 32; x < col * 32 + 32; ++x) {
        image.pixels[(static_cast<std::size_t>(y) * 640 + static_cast<std::size_t>(x)) * 3] = red;
      }
    }
  };
  paint_red(5, 3, 255);
  paint_red(12, 7, 200);

  const auto got = scrfd_detect(*engine, image.view());
  ASSERT_EQ(got.size(), 2u);  // each cell's second anchor row is suppressed by its first
  EXPECT_EQ(got[0].score, (255.0f - 127.5f) / 128.0f);
  EXPECT_EQ(got[1].score, (200.0f - 127.5f) / 128.0f);
  // Box distances of 0.5 · 32 around the cell's corner: x1 = col·32 − 16.
  EXPECT_FLOAT_EQ(got[0].x * 640.0f, 5 * 32 - 16);
  EXPECT_FLOAT_EQ(got[0].y * 320.0f, 3 * 32 - 16);
  EXPECT_FLOAT_EQ(got[1].x * 640.0f, 12 * 32 - 16);
  EXPECT_FLOAT_EQ(got[1].y * 320.0f, 7 * 32 - 16);
}

// Each worker keeps its letterbox buffers for its next photo: a flat photo after a tall red
// one must not see the red rows below it.
TEST_F(FaceDetector, WorkersKeepNothingOfTheirLastPhoto) {
  auto engine = red_cell_engine();
  RgbImage tall = blank(640, 640);
  for (std::size_t i = 0; i < tall.pixels.size(); i += 3) tall.pixels[i] = 255;
  const RgbImage flat = blank(640, 320);
  std::vector<std::size_t> tall_counts, flat_counts;
  std::mutex mu;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        const std::size_t n_tall = scrfd_detect(*engine, tall.view()).size();
        const std::size_t n_flat = scrfd_detect(*engine, flat.view()).size();
        std::lock_guard lock(mu);
        tall_counts.push_back(n_tall);
        flat_counts.push_back(n_flat);
      }
    });
  }
  for (auto& w : workers) w.join();
  for (std::size_t n : tall_counts) EXPECT_EQ(n, kScrfdMaxFaces);
  for (std::size_t n : flat_counts) EXPECT_EQ(n, 0u);
}

// A photo tagged to be turned a quarter is detected as stored: landscape pixels.
TEST(DecodePhoto, DecodesByContentWithoutTurningOrAlpha) {
  catalog::ensure_vips();
  using vips::VImage;
  struct Case {
    std::string name;
    std::string bytes;
    std::uint32_t w, h;
    std::array<std::uint8_t, 3> first;
  };
  auto encode = [](VImage img, const char* suffix) {
    void* buf = nullptr;
    size_t size = 0;
    img.write_to_buffer(suffix, &buf, &size);
    std::string bytes(static_cast<const char*>(buf), size);
    g_free(buf);
    return bytes;
  };
  VImage tagged =
      VImage::black(60, 40, VImage::option()->set("bands", 3)) + std::vector<double>{200, 10, 10};
  tagged = tagged.cast(VIPS_FORMAT_UCHAR).copy();
  tagged.set(VIPS_META_ORIENTATION, 6);
  const VImage grey = (VImage::black(8, 6) + 90).cast(VIPS_FORMAT_UCHAR);
  const VImage rgba =
      (VImage::black(5, 7, VImage::option()->set("bands", 4)) + std::vector<double>{1, 2, 3, 0})
          .cast(VIPS_FORMAT_UCHAR);
  const std::vector<Case> cases = {
      {"jpeg with orientation 6", encode(tagged, ".jpg[Q=100]"), 60, 40, {200, 10, 10}},
      {"grey png", encode(grey, ".png"), 8, 6, {90, 90, 90}},
      {"rgba png", encode(rgba, ".png"), 5, 7, {1, 2, 3}},
      {"webp", encode(grey, ".webp[lossless]"), 8, 6, {90, 90, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbImage img = decode_photo(c.bytes);
    EXPECT_EQ(img.width, c.w);
    EXPECT_EQ(img.height, c.h);
    ASSERT_EQ(img.pixels.size(), std::size_t{c.w} * c.h * 3);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(img.pixels[k], c.first[k], 2) << k;
  }
}

TEST(DecodePhoto, RefusesDamagedBytesWithContext) {
  catalog::ensure_vips();
  auto jpeg = [] {
    vips::VImage img = (vips::VImage::black(64, 64, vips::VImage::option()->set("bands", 3)) + 120)
                           .cast(VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    size_t size = 0;
    img.write_to_buffer(".jpg", &buf, &size);
    std::string bytes(static_cast<const char*>(buf), size);
    g_free(buf);
    return bytes;
  }();
  for (const std::string& bytes : {jpeg.substr(0, jpeg.size() / 2), std::string("not an image")}) {
    try {
      decode_photo(bytes);
      ADD_FAILURE() << "decoded damaged bytes";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "decoding image");
      EXPECT_GE(e.chain().size(), 2u);
    }
  }
}

}  // namespace
}  // namespace tessary::face
