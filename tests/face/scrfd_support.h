// Face detector and recogniser models for the detection tests: SCRFD heads with faces placed
// at chosen anchors, in the production output names and a shuffled order.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "face/local/loader.h"
#include "support/models/onnx_models.h"
#include "support/temp_dir.h"

namespace tessary::face::scrfd_test {

// One candidate row of the heads: anchor `anchor` (0 or 1) of grid cell (col, row) of a
// stride, its score, box distances (left, top, right, bottom) and five landmark offsets,
// all in stride units.
struct Placement {
  int stride = 8;
  int col = 0, row = 0, anchor = 0;
  float score = 0.9f;
  std::array<float, 4> dist{1, 1, 1, 1};
  std::array<float, 10> kps{};
};

// The centre of a placement's cell in letterbox pixels.
inline float centre_x(const Placement& p) {
  return static_cast<float>(p.col * p.stride);
}
inline float centre_y(const Placement& p) {
  return static_cast<float>(p.row * p.stride);
}

// Row of a placement in its stride's heads.
std::size_t head_row(const Placement& p);

// The nine heads holding `faces` (every other row scores 0), in a shuffled output order, some
// with a leading batch dimension.
std::vector<testing::ConstantOutput> heads(const std::vector<Placement>& faces);

// Offsets that put the five landmarks of a face whose cell centre is (cx, cy) on the alignment
// template scaled by `scale` and shifted by (sx, sy), in photo pixels of a photo letterboxed at
// scale 1.
std::array<float, 10> template_offsets(const Placement& p, double scale, double sx, double sy);

class Models {
 public:
  Models();
  std::filesystem::path detector(const std::vector<testing::ConstantOutput>& heads);
  std::filesystem::path detector(const std::vector<Placement>& faces) {
    return detector(heads(faces));
  }
  // A recogniser mapping the 16 × 16-pooled crop linearly to `outputs` values.
  std::filesystem::path recognizer(std::int64_t outputs, const std::vector<float>& weights);
  // An engine with the detector and, when given, the recogniser.
  std::unique_ptr<LocalEngine> engine(const std::filesystem::path& detector,
                                      const std::filesystem::path& recognizer = {});
  std::filesystem::path next_path(const std::string& stem);
  const std::filesystem::path& dir() const { return tmp_.path(); }

 private:
  testing::TempDir tmp_;
  int count_ = 0;
};

// The 147 × n weights of a recogniser, fixed pseudo-random values.
std::vector<float> recognizer_weights(std::int64_t n);

}  // namespace tessary::face::scrfd_test
