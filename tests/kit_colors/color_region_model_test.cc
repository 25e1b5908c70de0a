// The colour-region model through generated models of its contract: input (1, 3, 192, 192),
// at least seven outputs whose positions 4 to 6 are the kit colour.
#include "face/color_region_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "face/local/loader.h"
#include "face/local/onnx.h"
#include "support/log_capture.h"
#include "support/models/engine_resources.h"
#include "support/models/onnx_models.h"
#include "support/temp_dir.h"

namespace tessary::face {
namespace {

namespace fx = tessary::testing;

// Input tensor of the model contract: one 3-plane picture of kColorRegionSide pixels per side.
const fx::TensorSpec kInput{"input", {1, 3, kColorRegionSide, kColorRegionSide}};

// Solid-colour crop stored as interleaved RGB, 3 bytes per pixel. view() points into pixels, so
// the Crop must outlive the view.
struct Crop {
  std::uint32_t width, height;
  std::vector<std::uint8_t> pixels;
  Crop(std::uint32_t w, std::uint32_t h, Rgb fill) : width(w), height(h), pixels(w * h * 3) {
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
      pixels[i] = fill.r, pixels[i + 1] = fill.g, pixels[i + 2] = fill.b;
    }
  }
  RgbImageView view() const { return {pixels, width, height}; }
};

class ColorRegionModel : public ::testing::Test {
 protected:
  // The ONNX runtime is loaded before any test builds a session.
  ColorRegionModel() { load_onnx_runtime(fx::bootstrapped_runtime()); }

  // Engine with only the colour-region session set, run on the CPU provider.
  LocalEngine engine_with(const std::filesystem::path& model) {
    LocalEngine engine;
    engine.color_region = std::make_unique<OnnxSession>(std::string(kColorRegionSession), model,
                                                        ExecutionProvider::kCpu);
    return engine;
  }
  // A model answering `values` whatever it is shown.
  LocalEngine answering(const std::vector<float>& values) {
    // The counter gives each generated model its own file, so a loop that builds one engine per
    // case never overwrites a model an earlier engine opened.
    const auto path = tmp_ / ("constant-" + std::to_string(++models_) + ".onnx");
    fx::write_tensor_model(path, kInput, {"output", {1, static_cast<std::int64_t>(values.size())}},
                           values);
    return engine_with(path);
  }
  // A model answering the mean colour of its input: the pooled planes with the
  // normalisation undone, after four leading zeros.
  LocalEngine mean_color() {
    const auto path = tmp_ / "mean.onnx";
    std::vector<float> weights(3 * 7, 0.0f);
    const float std_dev[3] = {0.229f, 0.224f, 0.225f};
    for (int c = 0; c < 3; ++c) weights[static_cast<std::size_t>(c * 7 + 4 + c)] = std_dev[c];
    fx::write_mean_color_model(path, kInput, "output", 1, 7, weights,
                               {0, 0, 0, 0, 0.485f, 0.456f, 0.406f});
    return engine_with(path);
  }

  fx::TempDir tmp_;
  int models_ = 0;
};

// A solid crop keeps its colour through any resize, so the model must return the fill exactly,
// whatever the crop's shape.
TEST_F(ColorRegionModel, ReadsTheCropsMeanColourAtAnySize) {
  const LocalEngine engine = mean_color();
  struct Case {
    std::uint32_t w, h;
    Rgb fill;
  };
  const Case cases[] = {
      {8, 8, {200, 30, 90}},      // the smallest crop that runs
      {300, 40, {12, 250, 129}},  // shrunk, aspect ratio not kept
      {9, 500, {0, 0, 0}},
      {192, 192, {255, 255, 255}},
  };
  for (const Case& c : cases) {
    const Crop crop(c.w, c.h, c.fill);
    EXPECT_EQ(region_model_color(engine, crop.view()), c.fill) << c.w << "x" << c.h;
  }
}

// The four threads share one session. Each repeats its run five times and records the first colour
// that differs from its own fill. For t = 3 the fill is (120, 100, 197) on a 53 × 60 crop.
TEST_F(ColorRegionModel, ThreadsSharingTheSessionEachGetTheirOwnCropsColour) {
  const LocalEngine engine = mean_color();
  std::vector<std::optional<Rgb>> got(4);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < got.size(); ++t) {
    workers.emplace_back([&, t] {
      const Rgb fill{static_cast<std::uint8_t>(40 * t), 100, static_cast<std::uint8_t>(200 - t)};
      const Crop crop(50 + static_cast<std::uint32_t>(t), 60, fill);
      for (int i = 0; i < 5; ++i) {
        const auto color = region_model_color(engine, crop.view());
        if (color != fill) {
          got[t] = color;
          return;
        }
      }
      got[t] = fill;
    });
  }
  for (auto& w : workers) w.join();
  for (std::size_t t = 0; t < got.size(); ++t) {
    EXPECT_EQ(got[t],
              (Rgb{static_cast<std::uint8_t>(40 * t), 100, static_cast<std::uint8_t>(200 - t)}));
  }
}

// Values are scaled by 255, clamped and rounded: 1.2 gives 255, -0.1 gives 0, and 0.5 gives 127.5,
// which rounds to 128.
TEST_F(ColorRegionModel, ReadsPositionsFourToSixClampedAndRounded) {
  const Crop crop(16, 16, {1, 2, 3});
  EXPECT_EQ(region_model_color(answering({9, 9, 9, 9, 1.2f, -0.1f, 0.5f}), crop.view()),
            (Rgb{255, 0, 128}));
  // Longer outputs are fine; only positions 4 to 6 count.
  EXPECT_EQ(region_model_color(answering({0, 0, 0, 0, 0.0f, 1.0f, 0.002f, 7, 7}), crop.view()),
            (Rgb{0, 255, 1}));
}

// Each unusable output yields nullopt and exactly one warning line. At least seven values are
// needed, so six are too short.
TEST_F(ColorRegionModel, GivesNoColourAndOneWarningForUnusableOutput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<float> output;
    const char* warning;
  };
  const Case cases[] = {
      {"six numbers", {0, 0, 0, 0, 0.5f, 0.5f}, "warning color_region_model: output too short (6)"},
      {"not a number",
       {0, 0, 0, 0, 0.5f, nan, 0.5f},
       "warning color_region_model: output not finite"},
      {"infinite", {0, 0, 0, 0, inf, 0.5f, 0.5f}, "warning color_region_model: output not finite"},
  };
  const Crop crop(16, 16, {10, 20, 30});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LocalEngine engine = answering(c.output);
    fx::LogCapture log(kColorRegionLogTarget);
    EXPECT_EQ(region_model_color(engine, crop.view()), std::nullopt);
    EXPECT_EQ(log.text(), std::string(c.warning) + "\n");
  }
}

// An input shape the model refuses makes the run itself fail. Only the warning's prefix is fixed;
// the runtime's text follows it.
TEST_F(ColorRegionModel, AFailedRunIsLoggedWithItsStep) {
  // The model wants a smaller picture than it is given.
  const auto path = tmp_ / "small-input.onnx";
  fx::write_tensor_model(path, {"input", {1, 3, 64, 64}}, {"output", {1, 7}},
                         {0, 0, 0, 0, 0.5f, 0.5f, 0.5f});
  const LocalEngine engine = engine_with(path);
  fx::LogCapture log(kColorRegionLogTarget);
  EXPECT_EQ(region_model_color(engine, Crop(16, 16, {1, 1, 1}).view()), std::nullopt);
  // rfind with position 0 matches only at the start, so this checks a prefix.
  EXPECT_EQ(log.text().rfind("warning color_region_model: session.run failed: ", 0), 0u)
      << log.text();
}

// A side under 8 pixels, or an engine with no colour-region session, gives nullopt without running
// anything or logging.
TEST_F(ColorRegionModel, CropsUnderEightPixelsAndEnginesWithoutTheModelRunNothing) {
  const LocalEngine engine = mean_color();
  fx::LogCapture log(kColorRegionLogTarget);
  EXPECT_EQ(region_model_color(engine, Crop(7, 100, {200, 30, 90}).view()), std::nullopt);
  EXPECT_EQ(region_model_color(engine, Crop(100, 7, {200, 30, 90}).view()), std::nullopt);
  EXPECT_EQ(region_model_color(LocalEngine{}, Crop(100, 100, {200, 30, 90}).view()), std::nullopt);
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace tessary::face
