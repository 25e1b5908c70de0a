// The text-recognition fallback: runs the outside helper `mvn-vision-ocr` on a photo file
// and keeps the short digit texts it finds standing on a detected person.
//
// The helper is started from an argument vector (the program, then the image path) with
// standard input closed and both outputs read together. It must exit with status 0 and
// print one JSON document:
//
//   {"observations": [{"text", "confidence", "x", "y", "width", "height"}, …],
//    "persons": [{"x", "y", "width", "height"}, …]}
//
// boxes as fractions of the image with the origin at the bottom-left (y is the bottom
// edge). Every listed key is required and none may repeat; other keys are ignored; a
// record may also be an array of its fields in the order above.
//
// A helper that never ends would hold a detection worker for good, so the wait is
// bounded: past the time limit that child alone is killed, and so is one whose output
// grows past the output limit.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "face/local/jersey.h"

namespace tessary::face {

struct VisionTextObservation {
  std::string text;
  float confidence = 0;
  double x = 0, y = 0, width = 0, height = 0;
};

struct VisionPersonRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct VisionResult {
  std::vector<VisionTextObservation> observations;
  std::vector<VisionPersonRect> persons;
};

// Reads the helper's document. Throws tessary::Error with the reader's message.
VisionResult parse_vision_result(std::string_view json);

// The observations that are jersey numbers, in printed order: trimmed texts of one to three
// ASCII digits whose centre lies inside some person's box grown by 0.05 on every side
// (any, when no person was found). Boxes turned to a top-left origin.
std::vector<NumberRead> select_jersey_numbers(const VisionResult& result);

// Runs the helper at `program` on `image` and returns the numbers it read. Throws
// tessary::Error when the helper is missing, cannot start, fails, times out, writes too
// much or prints a document that cannot be read.
std::vector<NumberRead> run_vision_fallback(const std::filesystem::path& program,
                                            const std::filesystem::path& image,
                                            const VisionLimits& limits = {});

}  // namespace tessary::face
