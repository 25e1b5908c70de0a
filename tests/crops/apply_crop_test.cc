// The crop arithmetic on small images made in memory: when a crop counts as none, where
// the rectangle lands, and how the straighten turns, samples and fills.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "imaging/raster.h"
#include "jobs/apply_crop.h"
#include "jobs/crops.h"

namespace tessary::jobs {
namespace {

using imaging::Raster;
using Pixel = std::array<uint8_t, 4>;

PhotoCrop crop(float x, float y, float w, float h, float deg = 0) {
  return PhotoCrop{"/p.jpg", x, y, w, h, deg};
}

// Each pixel tells where it sits: red = x mod 256, green = y mod 256, blue = the high bits.
Raster coordinates(int w, int h) {
  Raster r(w, h, 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = r.at(x, y);
      p[0] = static_cast<uint8_t>(x & 0xff);
      p[1] = static_cast<uint8_t>(y & 0xff);
      p[2] = static_cast<uint8_t>((x >> 8) | ((y >> 8) << 4));
    }
  }
  return r;
}

constexpr Pixel kRed{220, 30, 30, 255}, kGreen{30, 200, 60, 255}, kBlue{40, 60, 210, 255},
    kYellow{230, 210, 40, 255}, kBlack{0, 0, 0, 255};

// Four flat coloured quadrants: red, green on top; blue, yellow below.
Raster quadrants(int w, int h) {
  Raster r(w, h, 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Pixel& c = y < h / 2 ? (x < w / 2 ? kRed : kGreen) : (x < w / 2 ? kBlue : kYellow);
      std::copy(c.begin(), c.begin() + 3, r.at(x, y));
    }
  }
  return r;
}

Pixel rgba(const Raster& r, int x, int y) {
  const uint8_t* p = r.at(x, y);
  return {p[0], p[1], p[2], r.bands == 4 ? p[3] : uint8_t{255}};
}

TEST(CropIsIdentity, AngleAndEdgesWithinTheirThresholds) {
  struct Case {
    PhotoCrop crop;
    bool identity;
  } cases[] = {
      {crop(0, 0, 1, 1, 0.005f), true},
      {crop(0, 0, 1, 1, -0.009f), true},
      {crop(0.0005f, 0, 1, 1), true},
      {crop(0, -0.0009f, 1.0009f, 0.9991f), true},
      {crop(0, 0, 0.998f, 1), false},
      {crop(0, 0, 1, 1, 0.01f), false},  // the comparisons are strict
      {crop(0, 0, 1, 1, -0.02f), false},
      {crop(0, 0.002f, 1, 1), false},
      {crop(0, 0, 1, 1.002f), false},
      {crop(0.25f, 0.1f, 0.5f, 0.5f), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crop_is_identity(c.crop), c.identity)
        << c.crop.crop_x << " " << c.crop.crop_y << " " << c.crop.crop_w << " " << c.crop.crop_h
        << " " << c.crop.rotation_deg;
  }
}

TEST(ApplyCrop, TheRectangleLandsWhereTheFractionsSayClampedToTheImage) {
  struct Case {
    PhotoCrop crop;
    CropRect want;
  } cases[] = {
      {crop(0.25f, 0.1f, 0.5f, 0.5f), {100, 30, 200, 150}},
      {crop(0.5f, 0.5f, 0, 0), {200, 150, 1, 1}},              // sizes of 0 act as 0.001: one pixel
      {crop(0.9f, 0, 0.5f, 1), {360, 0, 40, 300}},             // cut back at the right edge
      {crop(0, 0.8f, 1, 0.5f), {0, 240, 400, 60}},             // and at the bottom
      {crop(-0.2f, -1, 1.5f, 2), {0, 0, 400, 300}},            // edges and sizes clamped
      {crop(0.001f, 0.5f, 0.125f, 0.125f), {0, 150, 50, 38}},  // 0.4 px down; 37.5 px up
      {crop(0.3f, 0.2f, 0.5f, 0.5f, 0.005f), {120, 60, 200, 150}},  // angle below threshold
  };
  const Raster src = coordinates(400, 300);
  for (const auto& c : cases) {
    const CropRect r = crop_rect(c.crop, 400, 300);
    EXPECT_EQ(r.left, c.want.left) << c.crop.crop_x;
    EXPECT_EQ(r.top, c.want.top) << c.crop.crop_y;
    EXPECT_EQ(r.width, c.want.width) << c.crop.crop_w;
    EXPECT_EQ(r.height, c.want.height) << c.crop.crop_h;

    const Raster out = apply_crop(src, c.crop);
    ASSERT_EQ(out.width, c.want.width);
    ASSERT_EQ(out.height, c.want.height);
    ASSERT_EQ(out.bands, 3) << "a cut without straightening keeps the format";
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        ASSERT_EQ(rgba(out, x, y), rgba(src, c.want.left + x, c.want.top + y))
            << "at " << x << "," << y << " of crop " << c.crop.crop_x;
      }
    }
  }
}

TEST(ApplyCrop, ARectangleStartingAtTheFarEdgeLeavesNoPixels) {
  const Raster src = coordinates(400, 300);
  const Raster wide = apply_crop(src, crop(1, 0, 0.5f, 1));
  EXPECT_EQ(wide.width, 0);
  EXPECT_EQ(wide.height, 300);
  EXPECT_TRUE(wide.empty());
  const Raster tall = apply_crop(src, crop(0, 1.5f, 1, 1, 10));
  EXPECT_EQ(tall.width, 400);
  EXPECT_EQ(tall.height, 0);
}

TEST(ApplyCrop, AnIdentityCropHandsThePixelsBackInTheirOwnFormat) {
  Raster grey(7, 5, 1);
  for (size_t i = 0; i < grey.pixels.size(); ++i) grey.pixels[i] = static_cast<uint8_t>(i * 9);
  const Raster out = apply_crop(grey, crop(0, 0, 1, 1, 0.005f));
  EXPECT_EQ(out.bands, 1);
  EXPECT_EQ(out.width, 7);
  EXPECT_EQ(out.pixels, grey.pixels);
}

// The content turns counterclockwise for a positive angle: a bright dot right of the
// centre rises, and sinks for a negative one, by the tangent's share of its distance.
TEST(ApplyCrop, StraighteningTurnsTheContentAboutTheCentre) {
  Raster dot(201, 201, 3);
  std::fill_n(dot.at(180, 100), 3, uint8_t{255});
  struct Case {
    float deg;
    int row;  // where the dot lands: centre 100.5 minus 79.5·sin(a) and a little more
  } cases[] = {{5, 93}, {-5, 107}};
  for (const auto& c : cases) {
    const Raster out = apply_crop(dot, crop(0, 0, 1, 1, c.deg));
    ASSERT_EQ(out.bands, 4);
    int best = -1, best_x = 0, best_y = 0;
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        if (out.at(x, y)[0] > best) best = out.at(x, y)[0], best_x = x, best_y = y;
      }
    }
    EXPECT_GT(best, 100) << c.deg;
    EXPECT_EQ(best_y, c.row) << c.deg;
    EXPECT_NEAR(best_x, 180, 1) << c.deg;
  }
}

TEST(ApplyCrop, StraighteningKeepsTheCanvasWithOpaqueBlackCorners) {
  const Raster src = quadrants(200, 100);
  const Raster out = apply_crop(src, crop(0, 0, 1, 1, 5));
  ASSERT_EQ(out.width, 200);
  ASSERT_EQ(out.height, 100);
  ASSERT_EQ(out.bands, 4);
  for (auto [x, y] : {std::pair{0, 0}, {199, 0}, {0, 99}, {199, 99}, {3, 2}, {196, 97}}) {
    EXPECT_EQ(rgba(out, x, y), kBlack) << x << "," << y;
  }
  // Inside each quadrant the colour is exactly its own, alpha opaque.
  EXPECT_EQ(rgba(out, 50, 25), kRed);
  EXPECT_EQ(rgba(out, 150, 25), kGreen);
  EXPECT_EQ(rgba(out, 50, 75), kBlue);
  EXPECT_EQ(rgba(out, 150, 75), kYellow);
  for (size_t i = 3; i < out.pixels.size(); i += 4) ASSERT_EQ(out.pixels[i], 255) << i;
}

TEST(ApplyCrop, AnglesBeyondFortyFiveDegreesActAsFortyFive) {
  const Raster src = quadrants(120, 80);
  struct Case {
    float stored, applied;
  } cases[] = {{60, 45}, {-60, -45}, {1000, 45}};
  for (const auto& c : cases) {
    const Raster got = apply_crop(src, crop(0.1f, 0.1f, 0.8f, 0.8f, c.stored));
    const Raster want = apply_crop(src, crop(0.1f, 0.1f, 0.8f, 0.8f, c.applied));
    EXPECT_EQ(got.pixels, want.pixels) << c.stored;
  }
  EXPECT_NE(apply_crop(src, crop(0, 0, 1, 1, 45)).pixels,
            apply_crop(src, crop(0, 0, 1, 1, 30)).pixels);
}

TEST(ApplyCrop, StraightenFirstThenCutTheRectangle) {
  const Raster src = quadrants(200, 100);
  const Raster turned = apply_crop(src, crop(0, 0, 1, 1, -3));
  const Raster both = apply_crop(src, crop(0.25f, 0.2f, 0.5f, 0.6f, -3));
  ASSERT_EQ(both.width, 100);
  ASSERT_EQ(both.height, 60);
  ASSERT_EQ(both.bands, 4);
  for (int y = 0; y < both.height; ++y) {
    for (int x = 0; x < both.width; ++x) {
      ASSERT_EQ(rgba(both, x, y), rgba(turned, 50 + x, 20 + y)) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace tessary::jobs
