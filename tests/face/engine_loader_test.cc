// The recognition engine's loader on temporary resource folders, with the bootstrapped ONNX
// Runtime and small generated models in the production models' shapes.
#include "face/local/loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/process.h"
#include "support/log_capture.h"
#include "support/models/engine_resources.h"
#include "support/models/onnx_models.h"
#include "support/temp_dir.h"

namespace tessary::face {
namespace {

namespace fs = std::filesystem;
namespace fx = tessary::testing;

// The exact error text that each failed search for required files produces here: a missing
// recognizer, a missing detector, a missing runtime library, or a walk that ends without models.
const std::string kNotFound = "model files not found — run `bash scripts/setup-models.sh`";

// Turns a file-name constant into a std::string so it can sit beside string literals in the vector
// initializers below.
std::string file(std::string_view name) {
  return std::string(name);
}

// Sets an environment variable (or removes it) for one scope.
class ScopedEnv {
 public:
  // The previous value is copied before anything changes, since the pointer getenv returns may not
  // survive setenv or unsetenv. name_ keeps the caller's pointer, so the name must outlive this
  // object.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the saved value, or removes the variable when it was unset at construction.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Each test gets its own temporary directory in tmp_, and folders_ numbers the folders made inside
// it.
class EngineLoader : public ::testing::Test {
 protected:
  // A resource folder of its own for each call, with a models folder holding `files`.
  EngineLocations resources(const std::vector<std::string>& files, bool with_runtime = true) {
    // The counter gives every call a distinct folder, so the cases in one test never see each
    // other's files.
    auto folder = tmp_ / ("resources-" + std::to_string(++folders_));
    fx::make_models_dir(folder, files, with_runtime);
    // Developer lookups are off and there is no walk start, so the loader searches only this
    // folder.
    return EngineLocations{folder, false, std::nullopt};
  }

  // The load's error text; fails the test when the load succeeds.
  static std::string load_error(const EngineLocations& where) {
    try {
      load_local_engine(where);
    } catch (const LocalEngineError& e) {
      return e.what();
    }
    ADD_FAILURE() << "the load succeeded";
    return {};
  }

  fx::TempDir tmp_;
  int folders_ = 0;
};

// The cases show the preference order regardless of listing order: ft_v5 over ft_v4 over ft_v3,
// ft_v4 over ft_v2, and ft_v3 over webface12m. Without the detector, even a present recognizer
// gives the not-found error.
TEST_F(EngineLoader, ChoosesTheFirstRecognizerPresentInTheTableOrder) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> stem;  // nullopt: the load fails with ModelFilesNotFound
  } cases[] = {
      {{file(kDetectorFile), "adaface_ir101_ft_v3.onnx", "adaface_ir101_webface12m.onnx"},
       "adaface_ir101_ft_v3"},
      {{file(kDetectorFile), "adaface_ir101_webface12m.onnx"}, "adaface_ir101_webface12m"},
      {{file(kDetectorFile), "adaface_ir101_ft_v2.onnx", "adaface_ir101_ft_v4.onnx"},
       "adaface_ir101_ft_v4"},
      {{file(kDetectorFile), "adaface_ir101_ft_v5.onnx", "adaface_ir101_ft_v4.onnx",
        "adaface_ir101_ft_v3.onnx", "adaface_ir101_ft_v2.onnx", "adaface_ir101_webface12m.onnx"},
       "adaface_ir101_ft_v5"},
      {{file(kDetectorFile)}, std::nullopt},
      {{"adaface_ir101_ft_v2.onnx"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.files));
    auto where = resources(c.files);
    if (!c.stem) {
      EXPECT_EQ(load_error(where), kNotFound);
      continue;
    }
    auto engine = load_local_engine(where);
    EXPECT_EQ(engine->model_version(), *c.stem);
    // The chosen path is the models folder joined with the stem and ".onnx", and the recognizer's
    // session is named by that stem.
    EXPECT_EQ(engine->recognizer_path, where.resource_dir / "models" / (*c.stem + ".onnx"));
    EXPECT_EQ(engine->recognizer_session->name(), *c.stem);
    EXPECT_EQ(engine->detector->name(), "scrfd");
    EXPECT_FALSE(engine->coreml) << "no CoreML here: the detector runs on the CPU";
  }
}

// A file that exists but cannot be parsed fails the whole load. The error names the failing
// session and includes the runtime's message, for the recognizer and the detector alike.
TEST_F(EngineLoader, AModelThatCannotBeBuiltNamesItsSessionAndTheRuntimesReason) {
  struct Case {
    std::string corrupt;
    std::vector<std::string> good;
    std::string session;
  } cases[] = {
      // v4 is chosen before the valid v3; the loader does not fall back to another file.
      {"adaface_ir101_ft_v4.onnx",
       {file(kDetectorFile), "adaface_ir101_ft_v3.onnx"},
       "adaface_ir101_ft_v4"},
      {file(kDetectorFile), {"adaface_ir101_ft_v2.onnx"}, "scrfd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.corrupt);
    auto where = resources(c.good);
    // The unreadable file is written after the good ones, so the folder still looks complete to
    // the file search.
    fx::write_corrupt_model(where.resource_dir / "models" / c.corrupt);
    auto error = load_error(where);
    const std::string prefix = "session creation failed for " + c.session + ": ";
    // rfind from position 0 acts as a starts-with check.
    ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
    // The runtime's own words follow.
    EXPECT_NE(error.find("protobuf parsing failed"), std::string::npos) << error;
  }

  // A recognizer without the detector fails with the not-found kind rather than a session error.
  try {
    load_local_engine(resources({"adaface_ir101_ft_v2.onnx"}));
  } catch (const LocalEngineError& e) {
    EXPECT_EQ(e.kind(), LocalEngineError::Kind::kModelFilesNotFound);
  }
}

// Jersey reading needs both its number-box detector and its digit reader, while the colour-region
// model stands alone. A missing or corrupt optional model only logs a warning; the engine still
// loads with that slot empty.
TEST_F(EngineLoader, OptionalModelsNeverFailTheLoad) {
  struct Case {
    std::string name;
    std::vector<std::string> present;  // beside the detector and a recogniser
    std::vector<std::string> corrupt;
    bool jersey, color_region;
    std::vector<std::string> lines;  // "{models}" stands for the models folder
  } cases[] = {
      {"all present",
       {file(kJerseyDetectorFile), file(kJerseyReaderFile), file(kColorRegionFile)},
       {},
       true,
       true,
       {"info jersey OCR ready: yolo={models}/jersey_yolo11n.onnx "
        "parseq={models}/jersey_parseq_v6.onnx",
        "info color_region model ready: {models}/color_region_v0.onnx"}},
      {"none present",
       {},
       {},
       false,
       false,
       {"warning jersey OCR models not found in {models} — OCR boost will be unavailable",
        "warning color_region_v0.onnx not found in {models}"}},
      {"one jersey file",
       {file(kJerseyDetectorFile), file(kColorRegionFile)},
       {},
       false,
       true,
       {"warning jersey OCR models not found in {models} — OCR boost will be unavailable"}},
      {"the other jersey file",
       {file(kJerseyReaderFile)},
       {},
       false,
       false,
       {"warning jersey OCR models not found in {models} — OCR boost will be unavailable"}},
      {"corrupt number-box detector",
       {file(kJerseyReaderFile)},
       {file(kJerseyDetectorFile)},
       false,
       false,
       {"warning failed to load jersey_yolo11n.onnx: session creation failed for "
        "jersey_yolo11n: "}},
      {"corrupt digit reader",
       {file(kJerseyDetectorFile)},
       {file(kJerseyReaderFile)},
       false,
       false,
       {"warning failed to load jersey_parseq_v6.onnx: session creation failed for "
        "jersey_parseq_v6: "}},
      {"corrupt colour-region model",
       {},
       {file(kColorRegionFile)},
       false,
       false,
       {"warning failed to load color_region_v0.onnx: session creation failed for "
        "color_region_v0: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = c.present;
    // Every case gets the detector and the ft_v2 recognizer, so the required part of the load
    // always succeeds.
    files.push_back(file(kDetectorFile));
    files.push_back("adaface_ir101_ft_v2.onnx");
    auto where = resources(files);
    const auto models = where.resource_dir / "models";
    for (const auto& f : c.corrupt) fx::write_corrupt_model(models / f);

    // Captures the loader's log target for the duration of this case's load.
    fx::LogCapture log(kLoaderLogTarget);
    auto engine = load_local_engine(where);
    EXPECT_EQ(engine->jersey.has_value(), c.jersey);
    if (engine->jersey) {
      // Each jersey session records the file it was built from.
      EXPECT_EQ(engine->jersey->detector->path(), models / kJerseyDetectorFile);
      EXPECT_EQ(engine->jersey->reader->path(), models / kJerseyReaderFile);
    }
    EXPECT_EQ(engine->color_region != nullptr, c.color_region);
    for (auto line : c.lines) {
      for (auto at = line.find("{models}"); at != std::string::npos; at = line.find("{models}")) {
        // 8 is the length of "{models}"; the loop replaces every occurrence.
        line.replace(at, 8, models.string());
      }
      // A line ending in ": " is followed by the runtime's message.
      if (line.ends_with(": ")) {
        // The line must begin a log line. The second check makes sure the line does not end right
        // after ": ", so the runtime's text follows on the same line.
        EXPECT_NE(log.text().find("\n" + line), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("\n" + line + "\n"), std::string::npos) << log.text();
      } else {
        EXPECT_TRUE(log.has_line(line)) << line << "\n" << log.text();
      }
    }
  }
}

// After choosing, the loader logs the recognizer's stem followed by its full path in parentheses.
TEST_F(EngineLoader, LogsTheChosenRecognizer) {
  auto where = resources({file(kDetectorFile), "adaface_ir101_webface12m.onnx"});
  fx::LogCapture log(kLoaderLogTarget);
  load_local_engine(where);
  EXPECT_TRUE(log.has_line("info LocalEngine: recognizer = adaface_ir101_webface12m (" +
                           (where.resource_dir / "models/adaface_ir101_webface12m.onnx").string() +
                           ")"))
      << log.text();
}

// Any value, even an empty string, counts as set. Only an unset variable leaves the line out.
TEST_F(EngineLoader, DetectorCpuVariableSetToAnyValueIsLogged) {
  auto where = resources({file(kDetectorFile), "adaface_ir101_ft_v2.onnx"});
  const std::string line =
      "info LocalEngine: SCRFD detector forced to CPU EP (MVN_DETECTOR_CPU set)";
  struct Case {
    std::optional<std::string> value;
    bool logged;
  } cases[] = {{std::string(), true}, {std::string("1"), true}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // The variable is restored when env leaves scope at the end of each case.
    ScopedEnv env(kDetectorCpuVariable, c.value);
    fx::LogCapture log(kLoaderLogTarget);
    auto engine = load_local_engine(where);
    EXPECT_EQ(log.has_line(line), c.logged) << log.text();
    // CoreML stays off in every case, whether or not the variable is set.
    EXPECT_FALSE(engine->coreml);
  }
}

TEST_F(EngineLoader, ALoadedEngineRunsAModelThroughTheSessionWrapper) {
  auto where = resources({file(kDetectorFile), "adaface_ir101_ft_v2.onnx"});
  const auto models = where.resource_dir / "models";
  // The colour-region slot carries a model that computes something.
  fx::write_add_one_model(models / kColorRegionFile, {1, 2, 3});
  auto engine = load_local_engine(where);
  ASSERT_NE(engine->color_region, nullptr);

  // Six values fill the 1×2×3 shape exactly.
  const std::vector<float> input = {0.0f, 1.5f, -2.0f, 3.25f, 100.0f, -0.5f};
  const std::vector<std::int64_t> shape = {1, 2, 3};
  auto outputs = engine->color_region->run(input, shape);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].shape, shape);
  EXPECT_EQ(outputs[0].data, (std::vector<float>{1.0f, 2.5f, -1.0f, 4.25f, 101.0f, 0.5f}));
  EXPECT_EQ(outputs[1].data, (std::vector<float>{0.0f, 3.0f, -4.0f, 6.5f, 200.0f, -1.0f}));

  // The stand-in detector answers with its nine heads in the production shapes.
  std::vector<float> photo(3 * 640 * 640, 0.0f);
  const std::vector<std::int64_t> photo_shape = {1, 3, 640, 640};
  // An all-zero 1×3×640×640 input is enough to obtain the output shapes.
  auto heads = engine->detector->run(photo, photo_shape);
  // Only the first and the last of the nine heads have their shapes checked.
  ASSERT_EQ(heads.size(), 9u);
  EXPECT_EQ(heads[0].shape, (std::vector<std::int64_t>{12800, 1}));
  EXPECT_EQ(heads[8].shape, (std::vector<std::int64_t>{800, 10}));

  // A run with the wrong input shape fails with the runtime's message, not a crash.
  const std::vector<std::int64_t> wrong = {1, 6};
  EXPECT_THROW(engine->color_region->run(input, wrong), Error);
}

TEST_F(EngineLoader, FindsTheVisionHelperInTheResourceFolder) {
  auto where = resources({file(kDetectorFile), "adaface_ir101_ft_v2.onnx"});
  {
    fx::LogCapture log(kLoaderLogTarget);
    EXPECT_FALSE(load_local_engine(where)->vision_program);
    EXPECT_TRUE(log.has_line(
        "warning vision_ocr sidecar binary not found — YOLO fallback will be unavailable"))
        << log.text();
  }
  const auto helper = where.resource_dir / "binaries/mvn-vision-ocr/mvn-vision-ocr";
  fs::create_directories(helper.parent_path());
  // The helper is a plain file holding a script line, with no permission bits set. Its presence
  // alone makes the second load report its path.
  std::ofstream(helper) << "#!/bin/sh\n";
  EXPECT_EQ(load_local_engine(where)->vision_program, helper);
}

// A development tree: the models folder and the helper under <root>/src/shell, and the
// walk starting `depth` folders below <root>.
class DeveloperLookups : public EngineLoader {
 protected:
  // The resource folder exists under root but stays empty, so models can only be found by the
  // walk.
  EngineLocations tree(int depth, bool dev_lookups) {
    auto root = tmp_ / ("tree-" + std::to_string(++folders_));
    fx::make_models_dir(root / kAppSourceFolder, {file(kDetectorFile), "adaface_ir101_ft_v3.onnx"});
    auto helper = root / kAppSourceFolder / "binaries/mvn-vision-ocr/mvn-vision-ocr";
    fs::create_directories(helper.parent_path());
    std::ofstream(helper) << "#!/bin/sh\n";
    auto start = root;
    // Depth 3 makes root/level0/level1/level2 the starting folder.
    for (int i = 0; i < depth; ++i) start /= "level" + std::to_string(i);
    fs::create_directories(start);
    fs::create_directories(root / "resources");  // without models
    return EngineLocations{root / "resources", dev_lookups, start};
  }
};

// The walk checks the start folder and at most five of its parents. At depth 5 the root is the
// sixth folder checked and is found; at depth 6 it is one step too far. With lookups off, nothing
// is found at any depth.
TEST_F(DeveloperLookups, WalkUpAtMostSixFoldersAndOnlyWhenOn) {
  struct Case {
    int depth;
    bool on;
    bool found;
  } cases[] = {{0, true, true},  {4, true, true},   {5, true, true},  {6, true, false},
               {7, true, false}, {1, false, false}, {4, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "depth " << c.depth << (c.on ? " on" : " off"));
    auto where = tree(c.depth, c.on);
    // tree puts the resource folder directly under root, so its parent is root.
    auto root = where.resource_dir.parent_path();
    if (!c.found) {
      EXPECT_EQ(load_error(where), kNotFound);
      continue;
    }
    auto engine = load_local_engine(where);
    EXPECT_EQ(engine->model_version(), "adaface_ir101_ft_v3");
    EXPECT_EQ(engine->recognizer_path,
              root / kAppSourceFolder / "models" / "adaface_ir101_ft_v3.onnx");
    EXPECT_EQ(engine->vision_program,
              root / kAppSourceFolder / "binaries/mvn-vision-ocr/mvn-vision-ocr");
  }
}

TEST_F(DeveloperLookups, ModelsInTheResourceFolderWinAndTheHelperIsStillWalkedFor) {
  // Models in the resource folder are used. The helper exists only under the tree's source folder,
  // so it still comes from the walk.
  auto where = tree(2, true);
  fx::make_models_dir(where.resource_dir, {file(kDetectorFile), "adaface_ir101_ft_v2.onnx"});
  auto engine = load_local_engine(where);
  EXPECT_EQ(engine->model_version(), "adaface_ir101_ft_v2");
  EXPECT_EQ(engine->vision_program, where.resource_dir.parent_path() / kAppSourceFolder /
                                        "binaries/mvn-vision-ocr/mvn-vision-ocr");

  // An unreadable working folder: no walk for the helper and no warning.
  where.walk_start = std::nullopt;
  fx::LogCapture log(kLoaderLogTarget);
  EXPECT_FALSE(load_local_engine(where)->vision_program);
  EXPECT_EQ(log.text().find("vision_ocr"), std::string::npos) << log.text();
}

// With an empty resource path the walk is the only source of models. With lookups also off, both
// the load and find_models_dir find nothing.
TEST_F(DeveloperLookups, WithoutAResourceFolderOnlyTheWalkFindsModels) {
  auto on = tree(3, true);
  on.resource_dir.clear();
  EXPECT_EQ(load_local_engine(on)->model_version(), "adaface_ir101_ft_v3");
  auto off = tree(0, false);
  off.resource_dir.clear();
  EXPECT_EQ(load_error(off), kNotFound);
  EXPECT_FALSE(find_models_dir(off));
}

// One load in a fresh process of this test program, for what happens before the runtime
// is loaded (it loads once per process). The child writes its outcome to a file.
struct ChildOutcome {
  std::string error;  // the load's error text, or "loaded"
  bool runtime_loaded = false;
  bool library_mapped = false;  // libonnxruntime appears in the child's memory map
};

// Runs this same test program again, limited to the disabled child test, with the folder and
// result paths in its environment. The child must exit successfully within 60 seconds. The three
// result lines are read in the order the child writes them.
ChildOutcome load_in_fresh_process(const fs::path& resource_dir, const fs::path& result) {
  platform::ProcessOptions options;
  // The program is named by the absolute path read from /proc/self/exe, so no PATH search is
  // needed.
  options.search_path = false;
  options.env = {{"TESSARY_ENGINE_CHILD_RESOURCES", resource_dir.string()},
                 {"TESSARY_ENGINE_CHILD_RESULT", result.string()}};
  auto self = fs::read_symlink("/proc/self/exe");
  auto r = platform::run_process({self.string(), "--gtest_filter=EngineChild.DISABLED_LoadOnce",
                                  "--gtest_also_run_disabled_tests"},
                                 options, {}, std::chrono::seconds(60));
  EXPECT_TRUE(r.success()) << r.out << r.err;
  ChildOutcome outcome;
  std::ifstream in(result);
  std::string loaded, mapped;
  std::getline(in, outcome.error);
  std::getline(in, loaded);
  std::getline(in, mapped);
  // Any other text, including a missing line, reads as false.
  outcome.runtime_loaded = loaded == "1";
  outcome.library_mapped = mapped == "1";
  return outcome;
}

// The DISABLED_ prefix keeps this test out of ordinary runs. It runs only when the parent asks for
// it with --gtest_also_run_disabled_tests.
TEST(EngineChild, DISABLED_LoadOnce) {
  const char* resources = std::getenv("TESSARY_ENGINE_CHILD_RESOURCES");
  const char* result = std::getenv("TESSARY_ENGINE_CHILD_RESULT");
  ASSERT_NE(resources, nullptr);
  ASSERT_NE(result, nullptr);
  std::string error = "loaded";
  // Only LocalEngineError is caught, and its text becomes the first result line. "loaded" stays
  // when the load succeeds.
  try {
    load_local_engine(EngineLocations{resources, false, std::nullopt});
  } catch (const LocalEngineError& e) {
    error = e.what();
  }
  bool mapped = false;
  // Each line of the map describes one mapping; any mention of libonnxruntime marks the library as
  // present in this process.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libonnxruntime") != std::string::npos) mapped = true;
  }
  // Three lines, in the order the parent reads them: error text, runtime-loaded flag,
  // library-mapped flag.
  std::ofstream(result) << error << "\n"
                        << (onnx_runtime_loaded() ? 1 : 0) << "\n"
                        << (mapped ? 1 : 0) << "\n";
}

// Without the runtime library file, the load gives the ordinary not-found error and neither loads
// the runtime nor maps the library, so the file check comes before any library load.
TEST_F(EngineLoader, AMissingRuntimeLibraryFailsBeforeAnythingIsLoaded) {
  auto where = resources({file(kDetectorFile), "adaface_ir101_ft_v2.onnx"}, false);
  auto outcome = load_in_fresh_process(where.resource_dir, tmp_ / "missing.txt");
  EXPECT_EQ(outcome.error, kNotFound);
  EXPECT_FALSE(outcome.runtime_loaded);
  EXPECT_FALSE(outcome.library_mapped);

  // The same folder with the library loads in a fresh process too.
  fs::create_symlink(fx::bootstrapped_runtime(),
                     where.resource_dir / "models" / kRuntimeLibraryFile);
  // With the bootstrapped runtime linked in under the library's file name, a second fresh process
  // loads the engine, loads the runtime and maps it.
  auto loaded = load_in_fresh_process(where.resource_dir, tmp_ / "present.txt");
  EXPECT_EQ(loaded.error, "loaded");
  EXPECT_TRUE(loaded.runtime_loaded);
  EXPECT_TRUE(loaded.library_mapped);
}

// A file with the right name that is not a shared library passes the file search but fails when
// the runtime is initialised. The dynamic loader's message names the file.
TEST_F(EngineLoader, ARuntimeFileThatIsNotALibraryFailsTheRuntimeInit) {
  auto where = resources({file(kDetectorFile), "adaface_ir101_ft_v2.onnx"}, false);
  const auto fake = where.resource_dir / "models" / kRuntimeLibraryFile;
  std::ofstream(fake) << "not a shared library\n";
  auto outcome = load_in_fresh_process(where.resource_dir, tmp_ / "fake.txt");
  const std::string prefix = "onnx runtime init failed: ";
  ASSERT_EQ(outcome.error.rfind(prefix, 0), 0u) << outcome.error;
  // The dynamic loader's reason, naming the file.
  EXPECT_NE(outcome.error.find(fake.string()), std::string::npos) << outcome.error;
  EXPECT_FALSE(outcome.runtime_loaded);
}

// Once the runtime is in this process, later loads do not open the library file again. The second
// folder's text file is never read as a library, and its ft_v4 recognizer loads.
TEST_F(EngineLoader, LaterLoadsReuseTheRuntimeAlreadyLoaded) {
  auto first = resources({file(kDetectorFile), "adaface_ir101_ft_v2.onnx"});
  load_local_engine(first);
  ASSERT_TRUE(onnx_runtime_loaded());
  // A second folder whose "library" is not one: the runtime already loaded serves it.
  auto second = resources({file(kDetectorFile), "adaface_ir101_ft_v4.onnx"}, false);
  std::ofstream(second.resource_dir / "models" / kRuntimeLibraryFile) << "not a library\n";
  auto engine = load_local_engine(second);
  EXPECT_EQ(engine->model_version(), "adaface_ir101_ft_v4");
  // Two engines at once, each with its own sessions.
  auto again = load_local_engine(first);
  // Loading the first folder again builds new sessions rather than sharing the other engine's
  // detector.
  EXPECT_NE(again->detector.get(), engine->detector.get());
}

}  // namespace
}  // namespace tessary::face
