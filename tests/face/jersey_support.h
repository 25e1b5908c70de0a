// Small jersey models and photos for the number reader's tests: detectors with fixed boxes,
// recognisers that spell fixed texts, and an engine holding a pair of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "face/color_choice.h"
#include "face/local/loader.h"
#include "support/temp_dir.h"

namespace tessary::face::jersey_test {

inline constexpr int kLetterbox = 640;
inline constexpr std::int64_t kPositions = 26;  // the production recogniser's L
inline constexpr std::int64_t kClasses = 11;    // end class and the ten digits

// A detector candidate in letterbox pixels.
struct Row {
  float cx, cy, w, h, score;
};
// The same from its corners.
Row corners(float x1, float y1, float x2, float y2, float score);

// 8-bit RGB pixels with rows packed.
struct Photo {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
  Photo(std::uint32_t w, std::uint32_t h, Rgb fill = {0, 0, 0});
  void fill(int left, int top, int right, int bottom, Rgb color);
  RgbImageView view() const { return {pixels, width, height}; }
};

// Logits (1, kPositions, kClasses) spelling `text` with one sure position per digit and the
// end class after it.
std::vector<float> spelling(const std::string& text);

class Models {
 public:
  Models();
  // A detector whose (1, 5, N) output holds `rows`.
  std::filesystem::path detector(const std::vector<Row>& rows);
  // A detector with any output shape and values.
  std::filesystem::path detector_output(const std::vector<std::int64_t>& shape,
                                        const std::vector<float>& values);
  // A recogniser with any output shape and values.
  std::filesystem::path reader_output(const std::vector<std::int64_t>& shape,
                                      const std::vector<float>& values);
  // A recogniser always spelling `text`.
  std::filesystem::path reader(const std::string& text);
  // An engine holding the two models, and `vision_program` when given.
  LocalEngine engine(const std::filesystem::path& detector, const std::filesystem::path& reader,
                     const std::filesystem::path& vision_program = {});

  const std::filesystem::path& dir() const { return tmp_.path(); }
  std::filesystem::path next_path(const std::string& stem);

 private:
  testing::TempDir tmp_;
  int count_ = 0;
};

}  // namespace tessary::face::jersey_test
