// Photos with four faces and the detector heads that find them, for the face benchmarks.
//
// The faces sit on stride-32 cells of row 5 of the letterbox; on a 2560-pixel-wide photo
// (letterbox scale 0.25) each is a skin-coloured disc of radius 140 with eyes and a mouth.
// The heads give each face a box 1.2 strides from its centre on every side (about 307 photo
// pixels) and landmarks on the alignment template fitted to the box.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include <vips/vips8>

#include "face/local/pipeline.h"
#include "support/models/onnx_models.h"

namespace bench {

inline constexpr int kFaces = 4;
inline constexpr std::array<int, kFaces> kFaceCols = {4, 9, 14, 18};
inline constexpr int kFaceRow = 5;
inline constexpr float kFaceHalf = 1.2f;  // strides

// The nine SCRFD heads with one face on each stride-32 cell (col, `row`) of `cols`: score
// 0.9, a box `half` strides from the cell's centre on every side, landmarks on the alignment
// template fitted to the box.
inline std::vector<tessary::testing::ConstantOutput> stride32_face_heads(
    const std::vector<int>& cols, int row, float half) {
  namespace face = tessary::face;
  auto rows = [](int stride) {
    return static_cast<std::size_t>((640 / stride) * (640 / stride) * 2);
  };
  std::vector<float> score32(rows(32), 0.0f), box32(rows(32) * 4, 0.0f), kps32(rows(32) * 10, 0.0f);
  for (int col : cols) {
    const std::size_t r = static_cast<std::size_t>(row * 20 + col) * 2;
    score32[r] = 0.9f;
    for (std::size_t k = 0; k < 4; ++k) box32[r * 4 + k] = half;
    for (std::size_t k = 0; k < 5; ++k) {
      // The template's 112-pixel square spread over the box's 2 × half strides.
      kps32[r * 10 + 2 * k] =
          static_cast<float>((face::kAlignmentTemplate[k][0] - 56.0) / 112.0 * 2 * half);
      kps32[r * 10 + 2 * k + 1] =
          static_cast<float>((face::kAlignmentTemplate[k][1] - 56.0) / 112.0 * 2 * half);
    }
  }
  auto zeros = [&](int stride, std::size_t last) {
    return std::vector<float>(rows(stride) * last, 0.0f);
  };
  return {
      {{"448", {12800, 1}}, zeros(8, 1)},   {{"471", {3200, 1}}, zeros(16, 1)},
      {{"494", {800, 1}}, score32},         {{"451", {12800, 4}}, zeros(8, 4)},
      {{"474", {3200, 4}}, zeros(16, 4)},   {{"497", {800, 4}}, box32},
      {{"454", {12800, 10}}, zeros(8, 10)}, {{"477", {3200, 10}}, zeros(16, 10)},
      {{"500", {800, 10}}, kps32},
  };
}

// The heads placing the four faces.
inline std::vector<tessary::testing::ConstantOutput> four_face_heads() {
  return stride32_face_heads({kFaceCols.begin(), kFaceCols.end()}, kFaceRow, kFaceHalf);
}

// Draws the four faces (skin-coloured discs with eyes and a mouth) onto a 2560-wide photo.
inline void draw_four_faces(vips::VImage& img) {
  for (int col : kFaceCols) {
    const int cx = col * 32 * 4, cy = kFaceRow * 32 * 4;
    img.draw_circle({220, 180, 150}, cx, cy, 140, vips::VImage::option()->set("fill", true));
    img.draw_circle({40, 30, 30}, cx - 50, cy - 40, 14, vips::VImage::option()->set("fill", true));
    img.draw_circle({40, 30, 30}, cx + 50, cy - 40, 14, vips::VImage::option()->set("fill", true));
    img.draw_rect({150, 60, 60}, cx - 45, cy + 60, 90, 14,
                  vips::VImage::option()->set("fill", true));
  }
}

}  // namespace bench
