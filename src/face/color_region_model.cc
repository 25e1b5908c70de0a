/*
 * Reads a kit colour from a torso crop with the engine's colour-region network. region_model_color
 * first checks that the model exists and that the crop is large and complete enough. It then locks
 * the session, builds the input with model_input (a triangle resize followed by normalised channel
 * planes), runs the model, and turns output values 4 to 6 into bytes with color_byte. Every
 * failure is logged once through logger() and answered with no colour, never an exception.
 */
#include "face/color_region_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "catalog/triangle_resample.h"
#include "core/log.h"
#include "face/local/loader.h"

namespace tessary::face {
namespace {

constexpr std::array<float, 3> kMean = {0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kStd = {0.229f, 0.224f, 0.225f};
constexpr std::size_t kMinOutputs = 7;
constexpr std::size_t kFirstColor = 4;

// The target is looked up on first use only, and the function-local static makes that
// initialisation thread-safe.
std::shared_ptr<spdlog::logger> logger() {
  static const auto l = log::target(kColorRegionLogTarget);
  return l;
}

// The crop resized to 192 × 192 and laid out as normalised R, G, B planes.
std::vector<float> model_input(const RgbImageView& crop) {
  constexpr int side = kColorRegionSide;
  std::vector<std::uint8_t> resized(std::size_t{side} * side * 3);
  catalog::TriangleResampler resampler(static_cast<int>(crop.width), static_cast<int>(crop.height),
                                       3, side, side, resized.data());
  const std::size_t stride = std::size_t{crop.width} * 3;
  for (std::uint32_t row = 0; row < crop.height; ++row) {
    resampler.add_row(crop.pixels.data() + row * stride);
  }
  constexpr std::size_t plane = std::size_t{side} * side;
  std::vector<float> input(3 * plane);
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      // Moves channel c of interleaved pixel i into plane c. For example, a red byte of 255 gives
      // (1 − 0.485) / 0.229 ≈ 2.25, and a red byte of 0 gives −0.485 / 0.229 ≈ −2.12.
      input[c * plane + i] = (static_cast<float>(resized[i * 3 + c]) / 255.0f - kMean[c]) / kStd[c];
    }
  }
  return input;
}

std::uint8_t color_byte(float fraction) {
  // Clamping before scaling makes out-of-range fractions saturate: 1.3 gives 255, −0.2 gives 0,
  // and 0.5 gives round(127.5) = 128.
  return static_cast<std::uint8_t>(std::round(std::clamp(fraction, 0.0f, 1.0f) * 255.0f));
}

}  // namespace

std::optional<Rgb> region_model_color(const LocalEngine& engine, const RgbImageView& crop) {
  if (!engine.color_region) return std::nullopt;
  if (crop.width < kColorRegionMinSide || crop.height < kColorRegionMinSide) return std::nullopt;
  // Ensures model_input can read width × height RGB triples without running past the buffer; any
  // extra trailing bytes are ignored.
  if (crop.pixels.size() < std::size_t{crop.width} * crop.height * 3) return std::nullopt;

  OnnxSession& session = *engine.color_region;
  // The lock is taken before the input is built, so it covers the resize, the run and the reading
  // of the result; held is passed to run.
  const auto held = session.hold();
  static constexpr std::array<std::int64_t, 4> kShape{1, 3, kColorRegionSide, kColorRegionSide};
  std::vector<Tensor> outputs;
  try {
    const std::vector<float> input = model_input(crop);
    outputs = session.run(held, input, kShape);
  } catch (const OnnxRunError& e) {
    switch (e.stage()) {
      case OnnxRunError::Stage::kWrapInput:
        logger()->warn("color_region_model: input Value build failed: {}", e.what());
        break;
      case OnnxRunError::Stage::kRun:
        logger()->warn("color_region_model: session.run failed: {}", e.what());
        break;
      case OnnxRunError::Stage::kReadOutput:
        logger()->warn("color_region_model: output extract failed: {}", e.what());
        break;
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    logger()->warn("color_region_model: input Value build failed: {}", e.what());
    return std::nullopt;
  }
  if (outputs.empty()) {
    logger()->warn("color_region_model: output extract failed: {}", "the model has no outputs");
    return std::nullopt;
  }
  const std::vector<float>& values = outputs.front().data;
  // Positions 4 to 6 are read below, so fewer than seven values cannot hold a colour.
  if (values.size() < kMinOutputs) {
    logger()->warn("color_region_model: output too short ({})", values.size());
    return std::nullopt;
  }
  const float r = values[kFirstColor], g = values[kFirstColor + 1], b = values[kFirstColor + 2];
  // Clamping keeps a NaN a NaN, and rounding it to a byte is undefined.
  if (!std::isfinite(r) || !std::isfinite(g) || !std::isfinite(b)) {
    logger()->warn("color_region_model: output not finite");
    return std::nullopt;
  }
  return Rgb{color_byte(r), color_byte(g), color_byte(b)};
}

}  // namespace tessary::face
