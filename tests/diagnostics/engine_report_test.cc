// What setup and the diagnostics report make of the recognition engine, with the
// bootstrapped runtime and generated models in the application's resource folder.
#include <gtest/gtest.h>

#include <fstream>

#include <vips/vips8>

#include "catalog/vips_runtime.h"
#include "commands/diagnostics.h"
#include "face/local/loader.h"
#include "setup.h"
#include "support/command_fixture.h"
#include "support/log_capture.h"
#include "support/models/engine_resources.h"
#include "support/models/onnx_models.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
namespace fx = tessary::testing;

// Models are written into app_.paths.resource_dir, which is where both setup and the report look
// for them.
class EngineReport : public ::testing::Test, public fx::CommandFixture {
 protected:
  fs::path place_models(const std::vector<std::string>& files) {
    // Returns the models folder, so a test can add files to it after creating it.
    return fx::make_models_dir(app_.paths.resource_dir, files);
  }

  ipc::Json report() {
    DiagnosticsProbes p;
    // /bin/true stands in for exiftool, because these tests check only the engine fields.
    p.exiftool_path = [] { return fs::path("/bin/true"); };
    // The self-test takes its sample image from this cache folder.
    p.cache_dir = [this]() -> std::optional<fs::path> { return home_ / "cache/browse-thumbs"; };
    return diagnostics_report(app_, db(), p);
  }
};

TEST_F(EngineReport, SetupRegistersALoadedEngineAndSaysItIsNotOnCoreML) {
  // The engine's model_version is the recognizer file name without .onnx.
  place_models(fx::complete_model_set("adaface_ir101_ft_v3.onnx"));
  // Capture starts before setup, so the ready line is not missed.
  fx::LogCapture log(log::kRoot);
  setup_local_engine(app_, home_.path());
  ASSERT_NE(app_.engine, nullptr);
  EXPECT_EQ(app_.engine->model_version(), "adaface_ir101_ft_v3");
  EXPECT_TRUE(app_.engine->jersey);
  EXPECT_NE(app_.engine->color_region, nullptr);
  EXPECT_TRUE(log.has_line("info local face engine ready — CoreML: false")) << log.text();

  auto r = report();
  EXPECT_EQ(r["engine_available"], true);
  EXPECT_EQ(r["engine_coreml"], false);
  EXPECT_EQ(r["engine_recognizer"], "adaface_ir101_ft_v3");
  EXPECT_TRUE(r["engine_init_error"].is_null());
  // The cache holds no thumbnail, so the self-test is skipped with a hint.
  EXPECT_EQ(r["engine_selftest"], "(no sample image on disk — browse a folder first)");
}

TEST_F(EngineReport, SetupWithoutModelsRunsOnAndSaysWhy) {
  // The resource folder exists but has no model files in it.
  fs::create_directories(app_.paths.resource_dir);
  fx::LogCapture log(log::kRoot);
  setup_local_engine(app_, home_.path());
  // Setup does not throw. It leaves no engine and logs the reason.
  EXPECT_EQ(app_.engine, nullptr);
  EXPECT_TRUE(
      log.has_line("info local face engine unavailable — VPS path only: model files not "
                   "found — run `bash scripts/setup-models.sh`"))
      << log.text();
}

TEST_F(EngineReport, WithoutARegisteredEngineTheReportLoadsOneNowAndDropsIt) {
  // A detector and a recognizer are placed, but setup is never called, so app_.engine starts null.
  place_models({std::string(face::kDetectorFile), "adaface_ir101_webface12m.onnx"});
  auto r = report();
  EXPECT_EQ(r["engine_available"], true);
  EXPECT_EQ(r["engine_coreml"], false);
  EXPECT_EQ(r["engine_recognizer"], "adaface_ir101_webface12m");
  EXPECT_EQ(r["engine_init_error"], "engine was not running at startup but inits on demand");
  // The engine loaded for the report is discarded, leaving app_.engine unchanged.
  EXPECT_EQ(app_.engine, nullptr) << "the report registers nothing";
}

TEST_F(EngineReport, ALoadFailureIsReportedWithItsWholeChainOfCauses) {
  auto models = place_models({std::string(face::kDetectorFile)});
  // A corrupt recognizer makes session creation fail. The report joins its own message with the
  // runtime's cause.
  fx::write_corrupt_model(models / "adaface_ir101_ft_v4.onnx");
  auto r = report();
  EXPECT_EQ(r["engine_available"], false);
  EXPECT_EQ(r["engine_coreml"], false);
  EXPECT_EQ(r["engine_recognizer"], "(unavailable)");
  EXPECT_EQ(r["engine_init_error"],
            "session creation failed for adaface_ir101_ft_v4: Failed to load model because "
            "protobuf parsing failed.");
  EXPECT_EQ(r["engine_selftest"], "(engine unavailable — see init error)");
}

// The self-test runs the detect-and-embed pipeline on the sample thumbnail: any result is a
// pass, a photo it cannot take is a failure with its whole chain of causes.
TEST_F(EngineReport, SelfTestRunsThePipelineOnTheSampleThumbnail) {
  place_models(fx::complete_model_set("adaface_ir101_ft_v2.onnx"));
  // libvips must be started before any image is built.
  catalog::ensure_vips();
  const fs::path cache = home_ / "cache/browse-thumbs";
  fs::create_directories(cache);
  // A 320×240 three-band image of uniform value 140, cast to 8-bit so it can be written as JPEG.
  vips::VImage img = (vips::VImage::black(320, 240, vips::VImage::option()->set("bands", 3)) + 140)
                         .cast(VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t size = 0;
  // libvips allocates the buffer, and it is copied into a string before g_free releases it.
  img.write_to_buffer(".jpg", &buf, &size);
  const std::string jpeg(static_cast<const char*>(buf), size);
  g_free(buf);

  struct Case {
    std::string name;
    std::string bytes;
    std::string selftest_prefix;
  };
  const std::vector<Case> cases = {
      {"a photo", jpeg, "ran OK (detect + embed pipeline executed)"},
      {"a damaged photo", jpeg.substr(0, 200), "FAILED: decoding image: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file name is truncated and rewritten, so each case replaces the previous sample.
    std::ofstream(cache / "thumb.jpg", std::ios::binary | std::ios::trunc) << c.bytes;
    auto r = report();
    EXPECT_EQ(r["engine_available"], true);
    const auto selftest = r["engine_selftest"].get<std::string>();
    EXPECT_EQ(selftest.rfind(c.selftest_prefix, 0), 0u) << selftest;
    // Only failing cases must carry a cause after the prefix.
    if (c.selftest_prefix.starts_with("FAILED")) {
      EXPECT_GT(selftest.size(), c.selftest_prefix.size()) << "the cause follows";
    }
  }
}

}  // namespace
}  // namespace tessary
