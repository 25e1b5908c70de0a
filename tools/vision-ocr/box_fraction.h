// Pixel boxes turned into fractions of the image with the origin at the bottom-left corner,
// the convention of the helper's JSON output.
#pragma once

#include <algorithm>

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

}  // namespace tessary::vision_ocr
