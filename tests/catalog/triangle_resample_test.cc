#include "catalog/triangle_resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tessary::catalog {
namespace {

struct PixelRect {
  const uint8_t* data = nullptr;  // rows of width × bands bytes, `stride` bytes apart
  int width = 0;
  int height = 0;
  int bands = 0;
  std::size_t stride = 0;
};

// A whole image through the resampler, row after row.
void resample_triangle(const PixelRect& src, int out_width, int out_height, uint8_t* out) {
  TriangleResampler resampler(src.width, src.height, src.bands, out_width, out_height, out);
  for (int y = 0; y < src.height; ++y) {
    resampler.add_row(src.data + static_cast<size_t>(y) * src.stride);
  }
}

// The triangle filter written the slow, obvious way: every output sample is the weighted
// mean of the source samples under a tent 1/scale wide (1 when enlarging), centred where
// the output pixel's centre falls, edges repeating the outermost pixel.
std::vector<double> tent_weights(int in, int out, int i, std::vector<int>& at) {
  const double scale = static_cast<double>(out) / in;
  const double radius = scale < 1 ? 1 / scale : 1;
  const double center = (i + 0.5) / scale - 0.5;
  std::vector<double> w;
  at.clear();
  for (int j = static_cast<int>(std::floor(center - radius)) - 1;
       j <= static_cast<int>(std::ceil(center + radius)) + 1; ++j) {
    const double weight = 1 - std::abs(j - center) / radius;
    if (weight <= 0) continue;
    w.push_back(weight);
    at.push_back(std::clamp(j, 0, in - 1));
  }
  double total = 0;
  for (double x : w) total += x;
  for (double& x : w) x /= total;
  return w;
}

std::vector<double> reference(const std::vector<uint8_t>& src, int sw, int sh, int bands, int dw,
                              int dh) {
  std::vector<double> out(static_cast<size_t>(dw) * dh * bands);
  std::vector<int> xs, ys;
  for (int y = 0; y < dh; ++y) {
    auto wy = tent_weights(sh, dh, y, ys);
    for (int x = 0; x < dw; ++x) {
      auto wx = tent_weights(sw, dw, x, xs);
      for (int b = 0; b < bands; ++b) {
        double sum = 0;
        for (size_t j = 0; j < ys.size(); ++j) {
          for (size_t i = 0; i < xs.size(); ++i) {
            sum += wy[j] * wx[i] * src[(static_cast<size_t>(ys[j]) * sw + xs[i]) * bands + b];
          }
        }
        out[(static_cast<size_t>(y) * dw + x) * bands + b] = sum;
      }
    }
  }
  return out;
}

struct Case {
  int sw, sh, dw, dh, bands;
};

// Shrinking and enlarging, one axis alone, single rows and columns, factors far beyond
// the few rows the streaming pass keeps, and outputs taller than one strip of rows.
const Case kCases[] = {
    {97, 61, 40, 25, 3},   {40, 25, 97, 61, 3},   {300, 7, 17, 7, 3},  {7, 300, 7, 17, 1},
    {1, 50, 1, 9, 3},      {50, 1, 9, 1, 4},      {1000, 10, 13, 3, 3}, {10, 1000, 3, 13, 1},
    {3, 3, 1, 1, 3},       {200, 150, 77, 70, 3}, {64, 90, 64, 45, 4},  {2, 2, 5, 3, 1},
};

TEST(TriangleResample, MatchesTheTentFilterComputedDirectly) {
  std::mt19937 random(7);
  for (const auto& c : kCases) {
    // Padded rows: the stride is not the packed width.
    const size_t stride = static_cast<size_t>(c.sw) * c.bands + 5;
    std::vector<uint8_t> padded(stride * c.sh, 0xEE);
    std::vector<uint8_t> packed(static_cast<size_t>(c.sw) * c.sh * c.bands);
    for (int y = 0; y < c.sh; ++y) {
      for (int i = 0; i < c.sw * c.bands; ++i) {
        const auto v = static_cast<uint8_t>(random());
        padded[y * stride + i] = v;
        packed[static_cast<size_t>(y) * c.sw * c.bands + i] = v;
      }
    }
    std::vector<uint8_t> out(static_cast<size_t>(c.dw) * c.dh * c.bands, 0);
    resample_triangle({padded.data(), c.sw, c.sh, c.bands, stride}, c.dw, c.dh, out.data());
    const auto want = reference(packed, c.sw, c.sh, c.bands, c.dw, c.dh);
    double worst = 0;
    for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - want[i]));
    // Two passes of 8-bit weights, each rounded to whole levels.
    EXPECT_LE(worst, 3.0) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " bands "
                          << c.bands;
  }
}

TEST(TriangleResample, FlatAreasStayExactlyFlat) {
  for (const auto& c : kCases) {
    for (uint8_t level : {0, 1, 128, 254, 255}) {
      std::vector<uint8_t> src(static_cast<size_t>(c.sw) * c.sh * c.bands, level);
      std::vector<uint8_t> out(static_cast<size_t>(c.dw) * c.dh * c.bands, 7);
      resample_triangle({src.data(), c.sw, c.sh, c.bands, static_cast<size_t>(c.sw) * c.bands},
                        c.dw, c.dh, out.data());
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](uint8_t v) { return v == level; }))
          << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " level " << int(level);
    }
  }
}

TEST(TriangleResample, RowsWrittenInPlaceGiveTheSameResult) {
  // A decoder writes each row into slot(); the result must not depend on that.
  const int sw = 120, sh = 90, dw = 50, dh = 37, bands = 3;
  std::mt19937 random(11);
  std::vector<uint8_t> src(static_cast<size_t>(sw) * sh * bands);
  for (auto& v : src) v = static_cast<uint8_t>(random());
  std::vector<uint8_t> whole(static_cast<size_t>(dw) * dh * bands);
  resample_triangle({src.data(), sw, sh, bands, static_cast<size_t>(sw) * bands}, dw, dh,
                    whole.data());
  std::vector<uint8_t> streamed(whole.size());
  TriangleResampler resampler(sw, sh, bands, dw, dh, streamed.data());
  for (int y = 0; y < sh; ++y) {
    EXPECT_FALSE(resampler.done());
    uint8_t* slot = resampler.slot();
    std::copy_n(src.data() + static_cast<size_t>(y) * sw * bands, sw * bands, slot);
    resampler.add_row(slot);
  }
  EXPECT_TRUE(resampler.done());
  EXPECT_EQ(streamed, whole);
  EXPECT_THROW(resampler.add_row(src.data()), std::logic_error);
}

TEST(TriangleResample, RefusesEmptySizesAndOtherBandCounts) {
  uint8_t out[16];
  EXPECT_THROW(TriangleResampler(0, 4, 3, 2, 2, out), std::invalid_argument);
  EXPECT_THROW(TriangleResampler(4, 4, 3, 2, 0, out), std::invalid_argument);
  EXPECT_THROW(TriangleResampler(4, 4, 5, 2, 2, out), std::invalid_argument);
}

}  // namespace
}  // namespace tessary::catalog
