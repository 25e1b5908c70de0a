// The jersey number reader: finds the numbers printed on shirts in one decoded photo.
//
// Two stages over the engine's jersey pair: a one-class YOLO box detector looks at a
// 640 × 640 copy of the photo, letterboxed in the middle of a grey (114) canvas; each box it
// finds is cut from the full-resolution photo with a margin of 0.2 of its size and read by
// a PARSeq recogniser whose alphabet is the ten digits. Readings of one or two digits whose
// mean character probability reaches the profile's floor are kept.
//
// Model contracts, by position (first input, first output): the detector takes
// (1, 3, 640, 640) RGB planes scaled to 0..1 and returns (1, 5, N) rows of centre x,
// centre y, width, height and score in letterbox pixels; the recogniser takes
// (1, 3, 32, 128) RGB planes scaled to -1..1 and returns (1, L, V) logits, class 0 ending
// the text and classes 1 to 10 standing for the digits 0 to 9.
//
// Bad model output never reaches undefined behaviour: a detector row with a non-finite
// coordinate is dropped like a row below the score floor, and a crop whose logits hold a
// non-finite value at a decoded position gives no reading.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "face/color_choice.h"

namespace tessary::face {

struct LocalEngine;

inline constexpr std::string_view kOcrLogTarget = "tessary_desktop_lib::face::ocr";

// The fixed tuning of one kind of reading.
struct ReadProfile {
  float min_box_score = 0;        // lowest detector score of a kept box
  float edge_margin_px = 0;       // boxes this close to an image edge are dropped; 0: no test
  float min_text_confidence = 0;  // lowest mean character probability of a kept reading
  bool centre_band_only = false;  // only boxes centred in the middle half of the width
};

// Whole photos, read during face detection.
inline constexpr ReadProfile kFullImageProfile{0.3f, 18.0f, 0.85f, false};
// A subject's headshot: the number is looked for near the middle.
inline constexpr ReadProfile kHeadshotProfile{0.2f, 0.0f, 0.7f, true};

// One accepted reading. The box is the detector's box mapped back to the photo, as
// fractions of its width and height with the origin at the top-left.
struct NumberRead {
  std::string text;  // ASCII digits as read; leading zeros kept
  float confidence = 0;
  float x = 0, y = 0, w = 0, h = 0;
  bool operator==(const NumberRead&) const = default;
};

// Bounds on one run of the text-recognition helper.
struct VisionLimits {
  std::chrono::seconds timeout{30};    // then that child alone is killed
  std::size_t max_output = 16u << 20;  // bytes on standard output (or error)
};

// Both stages with `profile`, readings in detector order (highest box score first). An
// image narrower or lower than 8 pixels, or one so elongated that its letterboxed copy has
// no width or height, gives the empty list without running a model. Throws tessary::Error
// when the detector stage fails (a failed crop is logged and skipped), and
// std::logic_error when the engine lacks the jersey pair.
std::vector<NumberRead> detect_and_read_numbers(const LocalEngine& engine,
                                                const RgbImageView& image,
                                                const ReadProfile& profile);

// Most confident first (equal confidences keep their order), then drops every reading
// whose text equals a kept one's and whose centre lies less than 0.1 from its centre in x
// and in y.
std::vector<NumberRead> merge_duplicate_reads(std::vector<NumberRead> reads);

// The full-image profile, merged and ordered by confidence. No fallback.
std::vector<NumberRead> full_image_reads(const LocalEngine& engine, const RgbImageView& image);

// As `full_image_reads`; when the detector stage succeeds but reads nothing and the engine
// knows the text-recognition helper, the helper reads the file at `image_path` (from which
// `image` was decoded) instead. A failing helper is logged and gives the empty list.
std::vector<NumberRead> read_jersey_numbers(const LocalEngine& engine, const RgbImageView& image,
                                            const std::filesystem::path& image_path,
                                            const VisionLimits& limits = {});

}  // namespace tessary::face
