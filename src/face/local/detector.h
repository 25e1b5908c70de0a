// The face detector: finds faces in one photo with the engine's SCRFD session.
//
//   decode_photo   encoded bytes (any format the image library recognises from the content)
//                  to 8-bit RGB; no orientation is applied, so every box and landmark lies
//                  in the stored pixel grid
//   scrfd_detect   letterbox to 640 × 640 (top-left, black padding), one session run, the
//                  three stride heads decoded into candidates, non-maximum suppression, the
//                  survivors mapped back onto the photo
//
// Model contract: the first input takes (1, 3, 640, 640) float32 RGB planes, each value
// (v − 127.5) / 128. The outputs are nine heads told apart by their last dimension (1 score,
// 4 box distances, 10 landmark offsets) and their row count (two anchors per grid location:
// 12800 rows for stride 8, 3200 for 16, 800 for 32); their order and any leading batch
// dimension do not matter.
//
// Locks: the detector session is locked for its run only; decoding, letterboxing, filling
// the tensor and decoding the heads run outside it, so several workers can prepare photos
// while one of them runs the model. The letterbox canvas and the input tensor are one
// allocation each per thread, kept for the thread's next photo.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "face/color_choice.h"

namespace tessary::face {

struct LocalEngine;

inline constexpr std::string_view kDetectorLogTarget = "tessary_desktop_lib::face::local::detector";

inline constexpr int kScrfdInputSide = 640;
inline constexpr std::array<int, 3> kScrfdStrides = {8, 16, 32};
inline constexpr int kScrfdAnchorsPerLocation = 2;
inline constexpr float kScrfdScoreThreshold = 0.4f;  // kept at or above
inline constexpr float kScrfdNmsThreshold = 0.4f;    // suppressed above
inline constexpr std::size_t kScrfdMaxFaces = 20;

// A decoded photo: 8-bit RGB, rows packed (width × 3 bytes each).
struct RgbImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  RgbImageView view() const { return {pixels, width, height}; }
};

// One face after suppression.
struct Detection {
  // Five (x, y) points in photo pixels: the two eyes, the nose tip, the two mouth corners
  // (eyes and mouth corners image-left first).
  std::array<float, 10> landmarks{};
  // The box as fractions of the photo's width and height, each value clamped to 0..1 on
  // its own (x + w may pass 1).
  float x = 0, y = 0, w = 0, h = 0;
  float score = 0;  // 0.4 or more, never NaN
};

// Decodes encoded photo bytes. Refuses images above the decoder's pixel cap. Throws
// tessary::Error "decoding image" with the decoder's reason as its cause.
RgbImage decode_photo(std::string_view bytes);

// The detections of `image`, best first, at most 20. Throws tessary::Error when the photo
// cannot be letterboxed, the session fails or its outputs break the contract above.
std::vector<Detection> scrfd_detect(const LocalEngine& engine, const RgbImageView& image);

}  // namespace tessary::face
