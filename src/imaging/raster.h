// An 8-bit image held whole in memory, the working form of the delivery shaping: the
// crop, straighten, resize and orientation steps read one Raster and make another.
//
// `bands` says what a pixel holds: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA (straight
// alpha). Rows run top to bottom, `width * bands` bytes each, without padding. A width or
// height of 0 is a valid, empty image (a crop can cut one); encoders refuse it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessary::imaging {

struct Raster {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::vector<uint8_t> pixels;

  Raster() = default;
  Raster(int w, int h, int b)
      : width(w), height(h), bands(b), pixels(static_cast<size_t>(w) * h * b) {}

  size_t row_bytes() const { return static_cast<size_t>(width) * bands; }
  uint8_t* row(int y) { return pixels.data() + static_cast<size_t>(y) * row_bytes(); }
  const uint8_t* row(int y) const { return pixels.data() + static_cast<size_t>(y) * row_bytes(); }
  uint8_t* at(int x, int y) { return row(y) + static_cast<size_t>(x) * bands; }
  const uint8_t* at(int x, int y) const { return row(y) + static_cast<size_t>(x) * bands; }
  bool empty() const { return width == 0 || height == 0; }
};

}  // namespace tessary::imaging
