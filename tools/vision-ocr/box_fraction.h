// Pixel boxes turned into fractions of the image with the origin at the bottom-left corner,
// the convention of the helper's JSON output.
#pragma once

#include <algorithm>
#include <utility>

namespace tessary::vision_ocr {

// Edges on the cracks between pixels: the box of the single top-left pixel is
// (0, 0) -> (1, 1), and the whole image is (0, 0) -> (width, height).
struct PixelBox {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// x and width are fractions of the image width; y (the box's bottom edge, measured up from
// the bottom of the image) and height are fractions of the image height.
struct FractionBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Clamps the box to the image first, so every value lies in [0, 1]. The image size must be
// positive.
inline FractionBox to_bottom_left_fractions(PixelBox box, int image_width, int image_height) {
  const int left = std::clamp(box.left, 0, image_width);
  const int right = std::clamp(box.right, left, image_width);
  const int top = std::clamp(box.top, 0, image_height);
  const int bottom = std::clamp(box.bottom, top, image_height);
  const double w = image_width;
  const double h = image_height;
  return FractionBox{left / w, (image_height - bottom) / h, (right - left) / w, (bottom - top) / h};
}

// A box found in the upright image (the EXIF `orientation` applied) carried back to the
// pixel grid as the file stores it, which is the grid the app reads photos in. Both boxes use
// the bottom-left convention above; an orientation outside 1..8 counts as 1.
inline FractionBox to_stored_grid(FractionBox upright, int orientation) {
  // Top-left corners in the upright image.
  const double u0 = upright.x;
  const double u1 = upright.x + upright.width;
  const double v0 = 1.0 - upright.y - upright.height;
  const double v1 = 1.0 - upright.y;
  // Where the upright point (u, v) lies in the stored image.
  const auto stored = [orientation](double u, double v) -> std::pair<double, double> {
    switch (orientation) {
      case 2:
        return {1 - u, v};  // mirrored left to right
      case 3:
        return {1 - u, 1 - v};  // turned half a turn
      case 4:
        return {u, 1 - v};  // mirrored top to bottom
      case 5:
        return {v, u};  // transposed
      case 6:
        return {v, 1 - u};  // stored a quarter turn to the left
      case 7:
        return {1 - v, 1 - u};  // transversed
      case 8:
        return {1 - v, u};  // stored a quarter turn to the right
      default:
        return {u, v};
    }
  };
  const auto [a_s, a_t] = stored(u0, v0);
  const auto [b_s, b_t] = stored(u1, v1);
  const double left = std::min(a_s, b_s);
  const double top = std::min(a_t, b_t);
  const double width = std::max(a_s, b_s) - left;
  const double height = std::max(a_t, b_t) - top;
  return FractionBox{left, std::max(0.0, 1.0 - top - height), width, height};
}

}  // namespace tessary::vision_ocr
