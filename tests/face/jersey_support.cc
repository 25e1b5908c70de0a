/*
 * Builds the jersey test fixtures: photos filled with solid rectangles, logits that spell a fixed
 * digit string, and single-output ONNX models written into a temporary directory, whose paths then
 * feed an engine. A Models object must exist first, because its constructor loads the ONNX runtime
 * before any session is opened. Detector and reader files get unique numbered names from one
 * shared counter, and engine wraps a detector path and a reader path in CPU sessions.
 */
#include "jersey_support.h"

#include <memory>

#include "face/local/onnx.h"
#include "support/models/engine_resources.h"
#include "support/models/onnx_models.h"

namespace tessary::face::jersey_test {

namespace fx = tessary::testing;

// Converts corners to centre and size; for example corners(300, 300, 340, 330, s) gives cx 320, cy
// 315, w 40 and h 30.
Row corners(float x1, float y1, float x2, float y2, float score) {
  return Row{(x1 + x2) / 2, (y1 + y2) / 2, x2 - x1, y2 - y1, score};
}

Photo::Photo(std::uint32_t w, std::uint32_t h, Rgb c)
    : width(w), height(h), pixels(std::size_t{w} * h * 3) {
  // The pixel buffer was sized w × h × 3, so filling the whole photo writes every byte once.
  fill(0, 0, static_cast<int>(w), static_cast<int>(h), c);
}

void Photo::fill(int left, int top, int right, int bottom, Rgb c) {
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      // Packed RGB: pixel (x, y) starts at byte (y × width + x) × 3. Coordinates are used as
      // given, so callers keep the rectangle inside the photo.
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
  }
}

std::vector<float> spelling(const std::string& text) {
  std::vector<float> logits(static_cast<std::size_t>(kPositions * kClasses), 0.0f);
  for (std::int64_t t = 0; t < kPositions; ++t) {
    const auto at = static_cast<std::size_t>(t * kClasses);
    // Position t takes the class of text[t], digit d becoming class d + 1, so '7' is class 8;
    // positions past the text take class 0, the end class. Only the first kPositions characters
    // are used, and each must be a digit.
    const bool digit = t < static_cast<std::int64_t>(text.size());
    const auto cls =
        digit ? static_cast<std::size_t>(text[static_cast<std::size_t>(t)] - '0' + 1) : 0;
    // A logit of 30 against 0 everywhere else makes the chosen class near-certain after a softmax.
    logits[at + cls] = 30.0f;
  }
  return logits;
}

Models::Models() {
  load_onnx_runtime(fx::bootstrapped_runtime());
}

std::filesystem::path Models::next_path(const std::string& stem) {
  // The counter is incremented before use, so the first file is "<stem>-1.onnx". It is shared by
  // all stems, so yolo and parseq files never get the same number.
  return tmp_ / (stem + "-" + std::to_string(++count_) + ".onnx");
}

std::filesystem::path Models::detector(const std::vector<Row>& rows) {
  const std::size_t n = rows.size();
  std::vector<float> values(5 * n);
  // The layout is channel-major: values[c × n + k] holds channel c of row k, matching shape (1, 5,
  // n). With two rows the order is cx0, cx1, cy0, cy1 and so on.
  for (std::size_t k = 0; k < n; ++k) {
    values[k] = rows[k].cx;
    values[n + k] = rows[k].cy;
    values[2 * n + k] = rows[k].w;
    values[3 * n + k] = rows[k].h;
    values[4 * n + k] = rows[k].score;
  }
  return detector_output({1, 5, static_cast<std::int64_t>(n)}, values);
}

std::filesystem::path Models::detector_output(const std::vector<std::int64_t>& shape,
                                              const std::vector<float>& values) {
  auto path = next_path("yolo");
  fx::write_tensor_model(path, {"images", {1, 3, kLetterbox, kLetterbox}}, {"output0", shape},
                         values);
  return path;
}

std::filesystem::path Models::reader_output(const std::vector<std::int64_t>& shape,
                                            const std::vector<float>& values) {
  auto path = next_path("parseq");
  fx::write_tensor_model(path, {"input", {1, 3, 32, 128}}, {"output", shape}, values);
  return path;
}

std::filesystem::path Models::reader(const std::string& text) {
  return reader_output({1, kPositions, kClasses}, spelling(text));
}

LocalEngine Models::engine(const std::filesystem::path& detector,
                           const std::filesystem::path& reader,
                           const std::filesystem::path& vision_program) {
  LocalEngine engine;
  JerseyModels pair;
  pair.detector = std::make_unique<OnnxSession>(std::string(kJerseyDetectorSession), detector,
                                                ExecutionProvider::kCpu);
  pair.reader = std::make_unique<OnnxSession>(std::string(kJerseyReaderSession), reader,
                                              ExecutionProvider::kCpu);
  engine.jersey = std::move(pair);
  // An empty path leaves vision_program unset, so the engine has no fallback helper.
  if (!vision_program.empty()) engine.vision_program = vision_program;
  return engine;
}

}  // namespace tessary::face::jersey_test
