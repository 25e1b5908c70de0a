// The Lanczos-3 resampler of the delivery shaping against the filter as its header defines
// it, computed here directly in double precision. Sizes are chosen so that some resizes run
// on the calling thread alone and others share their rows among threads: a row left out at
// a boundary between two threads' shares, or a stale row in a thread's ring of converted
// source rows, shows as a pixel far from the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "imaging/lanczos.h"

namespace tessary::imaging {
namespace {

double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (std::fabs(x) >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Normalised weights of output index i along an axis of src → dst pixels: the source pixels
// whose centres lie within three filter widths of i's centre (a filter width is the shrink
// factor when shrinking, one source pixel when enlarging).
std::vector<std::pair<int, double>> weights(int src, int dst, int i) {
  const double scale = static_cast<double>(src) / dst;
  const double width = std::max(1.0, scale);
  const double centre = (i + 0.5) * scale;
  std::vector<std::pair<int, double>> out;
  double sum = 0;
  for (int j = 0; j < src; ++j) {
    const double d = (j + 0.5 - centre) / width;
    if (std::fabs(d) >= 3.0) continue;
    out.emplace_back(j, lanczos3(d));
    sum += out.back().second;
  }
  for (auto& [j, w] : out) w /= sum;
  return out;
}

Raster reference(const Raster& src, int width, int height) {
  std::vector<double> columns(static_cast<size_t>(src.width) * src.bands * height);
  for (int y = 0; y < height; ++y) {
    for (const auto& [j, w] : weights(src.height, height, y)) {
      for (size_t i = 0; i < src.row_bytes(); ++i) {
        columns[static_cast<size_t>(y) * src.row_bytes() + i] += w * src.row(j)[i];
      }
    }
  }
  Raster out(width, height, src.bands);
  for (int x = 0; x < width; ++x) {
    const auto taps = weights(src.width, width, x);
    for (int y = 0; y < height; ++y) {
      for (int c = 0; c < src.bands; ++c) {
        double v = 0;
        for (const auto& [j, w] : taps) {
          v += w * columns[static_cast<size_t>(y) * src.row_bytes() +
                           static_cast<size_t>(j) * src.bands + c];
        }
        out.at(x, y)[c] = static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
      }
    }
  }
  return out;
}

Raster noise(int w, int h, int bands, unsigned seed) {
  Raster r(w, h, bands);
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& p : r.pixels) p = static_cast<uint8_t>(byte(gen));
  return r;
}

TEST(ResizeLanczos3, MatchesTheFilterComputedDirectlyOnEveryPixel) {
  struct Case {
    int w, h, bands, to_w, to_h;
  } cases[] = {
      {1200, 900, 3, 600, 450},   // shrinking a photo: rows shared among threads
      {1000, 999, 4, 333, 500},   // unequal factors, alpha filtered like a colour
      {400, 300, 1, 1600, 1200},  // enlarging grey
      {64, 48, 3, 20, 15},        // small: the calling thread alone
      {6000, 300, 3, 6000, 4},    // one row per thread, rows converted as read
  };
  for (const auto& c : cases) {
    const Raster src = noise(c.w, c.h, c.bands, static_cast<unsigned>(c.w * 7 + c.h));
    const Raster got = resize_lanczos3(src, c.to_w, c.to_h);
    ASSERT_EQ(got.width, c.to_w);
    ASSERT_EQ(got.height, c.to_h);
    ASSERT_EQ(got.bands, c.bands);
    const Raster want = reference(src, c.to_w, c.to_h);
    // Single against double precision may round a sum lying next to .5 the other way.
    int worst = 0, worst_x = 0, worst_y = 0;
    for (int y = 0; y < c.to_h; ++y) {
      for (int x = 0; x < c.to_w; ++x) {
        for (int b = 0; b < c.bands; ++b) {
          const int d = std::abs(got.at(x, y)[b] - want.at(x, y)[b]);
          if (d > worst) {
            worst = d;
            worst_x = x;
            worst_y = y;
          }
        }
      }
    }
    EXPECT_LE(worst, 1) << c.w << "x" << c.h << " → " << c.to_w << "x" << c.to_h << " at ("
                        << worst_x << ", " << worst_y << ")";
  }
}

TEST(ResizeLanczos3, KeepsAFlatPictureExactlyFlat) {
  // The normalised weights add up to 1 give or take a rounding: every level, the two ends
  // included, must come back unchanged after a shrink and an enlargement.
  for (int level : {0, 1, 128, 254, 255}) {
    for (const auto& [to_w, to_h] : {std::pair{450, 300}, std::pair{1350, 900}}) {
      Raster src(900, 600, 3);
      std::fill(src.pixels.begin(), src.pixels.end(), static_cast<uint8_t>(level));
      const Raster got = resize_lanczos3(src, to_w, to_h);
      const auto off =
          std::find_if(got.pixels.begin(), got.pixels.end(), [&](uint8_t p) { return p != level; });
      EXPECT_TRUE(off == got.pixels.end())
          << "level " << level << " → " << to_w << "x" << to_h << ": byte "
          << (off - got.pixels.begin()) << " is " << static_cast<int>(*off);
    }
  }
}

// A source handed over while it is decoded gives the very bytes of a source handed over
// whole, however the rows arrive; a decoder failing halfway is reported, with no thread left
// waiting for rows that never come.
TEST(ResizeLanczos3AsFilled, GivesTheWholeSourcesResultAndPassesOnTheFillersFailure) {
  struct Case {
    int w, h, bands, to_w, to_h, rows_per_publish;
  } cases[] = {
      {1200, 900, 3, 600, 450, 16},  // a photo's shrink, in the decoder's bands
      {1200, 900, 3, 600, 450, 7},   // bands that straddle the threads' shares
      {400, 300, 1, 1600, 1200, 1},  // enlarging, row by row
      {6000, 300, 3, 6000, 4, 64},   // rows converted as read
      {64, 48, 4, 20, 15, 48},       // everything at once
  };
  for (const auto& c : cases) {
    const Raster whole = noise(c.w, c.h, c.bands, static_cast<unsigned>(c.h * 13 + c.w));
    Raster filled(c.w, c.h, c.bands);
    const Raster got = resize_lanczos3_as_filled(filled, c.to_w, c.to_h, [&](RowFeed& feed) {
      for (int top = 0; top < c.h; top += c.rows_per_publish) {
        const int end = std::min(c.h, top + c.rows_per_publish);
        std::copy(whole.row(top), whole.row(top) + whole.row_bytes() * (end - top),
                  filled.row(top));
        feed.publish(end);
      }
    });
    EXPECT_TRUE(got.pixels == resize_lanczos3(whole, c.to_w, c.to_h).pixels)
        << c.w << "x" << c.h << " → " << c.to_w << "x" << c.to_h << " by " << c.rows_per_publish;
  }

  for (int fail_after : {0, 300, 899}) {
    Raster filled(1200, 900, 3);
    EXPECT_THROW(resize_lanczos3_as_filled(filled, 600, 450,
                                           [&](RowFeed& feed) {
                                             feed.publish(fail_after);
                                             throw std::runtime_error("cut short");
                                           }),
                 std::runtime_error)
        << fail_after;
  }
}

}  // namespace
}  // namespace tessary::imaging
