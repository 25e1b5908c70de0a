/*
 * Builds SCRFD-shaped detector test models. Score, box and landmark heads for strides 8, 16 and 32
 * start at zero, chosen placements are written into their rows, and the result is serialised as a
 * constant-output ONNX model in a temp directory. head_row finds where a placement lands, heads
 * lays out all nine outputs, and template_offsets computes landmark offsets for a placement.
 * Models loads the ONNX runtime in its constructor, numbers every file it writes, and builds
 * engines holding a detector session and, optionally, a recogniser.
 */
#include "scrfd_support.h"

#include "face/local/onnx.h"
#include "face/local/pipeline.h"
#include "support/models/engine_resources.h"

namespace tessary::face::scrfd_test {

namespace fx = tessary::testing;

namespace {

// Grid cells per side of the 640-pixel letterbox: 80, 40 and 20 for strides 8, 16 and 32.
std::size_t side(int stride) {
  return static_cast<std::size_t>(640 / stride);
}
// Each cell has two anchors, which gives 12800, 3200 and 800 rows.
std::size_t rows(int stride) {
  return side(stride) * side(stride) * 2;
}

}  // namespace

std::size_t head_row(const Placement& p) {
  // Cells are numbered row-major with two anchors each. For stride 8, col 3, row 2 and anchor 1,
  // the row is (2 × 80 + 3) × 2 + 1 = 327.
  return (static_cast<std::size_t>(p.row) * side(p.stride) + static_cast<std::size_t>(p.col)) * 2 +
         static_cast<std::size_t>(p.anchor);
}

std::vector<fx::ConstantOutput> heads(const std::vector<Placement>& faces) {
  struct Bucket {
    std::vector<float> score, box, kps;
  };
  std::array<Bucket, 3> b;
  for (std::size_t s = 0; s < 3; ++s) {
    // Bucket s holds stride 8 << s, so buckets 0, 1 and 2 are strides 8, 16 and 32. Each starts at
    // zero, so every unplaced row scores 0.
    const std::size_t n = rows(8 << s);
    b[s] = {std::vector<float>(n, 0.0f), std::vector<float>(n * 4, 0.0f),
            std::vector<float>(n * 10, 0.0f)};
  }
  for (const Placement& p : faces) {
    // Any stride other than 8 or 16 lands in the stride-32 bucket. A later placement on the same
    // row overwrites an earlier one.
    const std::size_t s = p.stride == 8 ? 0 : p.stride == 16 ? 1 : 2;
    const std::size_t r = head_row(p);
    b[s].score[r] = p.score;
    for (std::size_t k = 0; k < 4; ++k) b[s].box[r * 4 + k] = p.dist[k];
    for (std::size_t k = 0; k < 10; ++k) b[s].kps[r * 10 + k] = p.kps[k];
  }
  auto n = [](int stride) { return static_cast<std::int64_t>(rows(stride)); };
  // The outputs are listed in no stride order, and the list mixes shapes with and without a
  // leading 1.
  return {
      {{"500", {1, n(32), 10}}, b[2].kps},  {{"448", {n(8), 1}}, b[0].score},
      {{"474", {1, n(16), 4}}, b[1].box},   {{"494", {n(32), 1}}, b[2].score},
      {{"454", {n(8), 10}}, b[0].kps},      {{"451", {1, n(8), 4}}, b[0].box},
      {{"471", {1, n(16), 1}}, b[1].score}, {{"477", {n(16), 10}}, b[1].kps},
      {{"497", {n(32), 4}}, b[2].box},
  };
}

std::array<float, 10> template_offsets(const Placement& p, double scale, double sx, double sy) {
  std::array<float, 10> kps{};
  for (std::size_t k = 0; k < 5; ++k) {
    const double x = kAlignmentTemplate[k][0] * scale + sx;
    const double y = kAlignmentTemplate[k][1] * scale + sy;
    // Offsets are measured from the cell centre and divided by the stride, because the heads store
    // landmarks in stride units.
    kps[2 * k] = static_cast<float>((x - centre_x(p)) / p.stride);
    kps[2 * k + 1] = static_cast<float>((y - centre_y(p)) / p.stride);
  }
  return kps;
}

Models::Models() {
  load_onnx_runtime(fx::bootstrapped_runtime());
}

std::filesystem::path Models::next_path(const std::string& stem) {
  return tmp_ / (stem + "-" + std::to_string(++count_) + ".onnx");
}

std::filesystem::path Models::detector(const std::vector<fx::ConstantOutput>& heads) {
  auto path = next_path("scrfd");
  fx::write_constant_outputs_model(path, {"input.1", {1, 3, 640, 640}}, heads);
  return path;
}

std::filesystem::path Models::recognizer(std::int64_t outputs, const std::vector<float>& weights) {
  auto path = next_path("recognizer");
  fx::write_pooled_linear_recognizer(path, outputs, weights);
  return path;
}

std::unique_ptr<LocalEngine> Models::engine(const std::filesystem::path& detector,
                                            const std::filesystem::path& recognizer) {
  auto engine = std::make_unique<LocalEngine>();
  engine->detector = std::make_unique<OnnxSession>(std::string(kDetectorSession), detector,
                                                   ExecutionProvider::kCpu);
  if (!recognizer.empty()) {
    engine->recognizer_session =
        std::make_unique<OnnxSession>("recognizer", recognizer, ExecutionProvider::kCpu);
    // The recogniser spec is taken from the last entry of kRecognizers.
    engine->recognizer = kRecognizers.back();
  }
  return engine;
}

std::vector<float> recognizer_weights(std::int64_t n) {
  std::vector<float> w(static_cast<std::size_t>(147 * n));
  // A linear congruential step with the fixed seed 12345 makes the weights identical on every run.
  // (x >> 8) % 2001 / 1000 − 1 maps each step onto −1 … 1 in steps of 0.001.
  std::uint32_t x = 12345;
  for (auto& v : w) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<float>((x >> 8) % 2001) / 1000.0f - 1.0f;
  }
  return w;
}

}  // namespace tessary::face::scrfd_test
