// The on-device recognition engine and its loader.
//
// `LocalEngine` holds the face detector, the chosen face recogniser (whose file stem is the
// `model_version` stored beside every embedding) and the optional extras: the jersey-number
// pair, the colour-region model and the text-recognition helper program. Setup loads it
// once and registers it when loading succeeds; the diagnostics report loads one on demand.
// Every successful load builds a new engine; all engines share the process's one runtime.
//
// Where the files are: the models folder is `<resources>/models`, holding the model files
// and the runtime library (`libonnxruntime.so` here, where macOS has a .dylib); the helper
// is `<resources>/binaries/mvn-vision-ocr/mvn-vision-ocr`. With developer look-ups on, a
// program whose resource folder has no models folder (or no helper) also walks up from the
// working folder, at most six folders, testing `<folder>/src/shell/models` (and
// `<folder>/src/shell/binaries/mvn-vision-ocr/mvn-vision-ocr`). Nothing else walks: a build
// without developer look-ups never loads a library or runs a program found above its
// working folder.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "face/local/onnx.h"

namespace tessary {
struct AppState;
}

namespace tessary::face {

struct RecognizerModel {
  std::string_view file;
  std::string_view stem;  // the `model_version`
};

// The recognisers, in the order the loader tries them.
inline constexpr std::array<RecognizerModel, 5> kRecognizers = {{
    {"adaface_ir101_ft_v5.onnx", "adaface_ir101_ft_v5"},
    {"adaface_ir101_ft_v4.onnx", "adaface_ir101_ft_v4"},
    {"adaface_ir101_ft_v3.onnx", "adaface_ir101_ft_v3"},
    {"adaface_ir101_ft_v2.onnx", "adaface_ir101_ft_v2"},
    {"adaface_ir101_webface12m.onnx", "adaface_ir101_webface12m"},
}};
inline constexpr std::string_view kDetectorFile = "scrfd_10g_bnkps.onnx";
inline constexpr std::string_view kDetectorSession = "scrfd";
inline constexpr std::string_view kJerseyDetectorFile = "jersey_yolo11n.onnx";
inline constexpr std::string_view kJerseyDetectorSession = "jersey_yolo11n";
inline constexpr std::string_view kJerseyReaderFile = "jersey_parseq_v6.onnx";
inline constexpr std::string_view kJerseyReaderSession = "jersey_parseq_v6";
inline constexpr std::string_view kColorRegionFile = "color_region_v0.onnx";
inline constexpr std::string_view kColorRegionSession = "color_region_v0";
inline constexpr std::string_view kRuntimeLibraryFile = "libonnxruntime.so";
inline constexpr std::string_view kVisionProgram = "mvn-vision-ocr";
// The development tree's application folder, whose models/ and binaries/ the developer
// look-ups search.
inline constexpr std::string_view kAppSourceFolder = "src/shell";
// Folders the developer look-ups test: the start folder and five of its parents.
inline constexpr int kDevWalkFolders = 6;
// Read at load: set to any value, the empty one included, it puts the detector on the CPU.
inline constexpr const char* kDetectorCpuVariable = "MVN_DETECTOR_CPU";
inline constexpr std::string_view kLoaderLogTarget = "tessary_desktop_lib::face::local::loader";

class LocalEngineError : public Error {
 public:
  enum class Kind { kModelFilesNotFound, kRuntimeInitFailed, kSessionCreationFailed };
  static LocalEngineError model_files_not_found();
  static LocalEngineError runtime_init_failed(const std::string& message);
  static LocalEngineError session_creation_failed(std::string_view session,
                                                  const std::string& message);
  Kind kind() const { return kind_; }

 private:
  LocalEngineError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

struct JerseyModels {
  std::unique_ptr<OnnxSession> detector;  // number boxes (jersey_yolo11n)
  std::unique_ptr<OnnxSession> reader;    // digits (jersey_parseq_v6)
};

// Immutable once loaded; each session takes its own lock for one run.
struct LocalEngine {
  std::unique_ptr<OnnxSession> detector;
  std::unique_ptr<OnnxSession> recognizer_session;
  RecognizerModel recognizer;
  std::filesystem::path recognizer_path;
  bool coreml = false;                 // the detector really runs on the CoreML execution provider
  std::optional<JerseyModels> jersey;  // present only when both loaded
  std::unique_ptr<OnnxSession> color_region;  // null when absent or failed
  std::optional<std::filesystem::path> vision_program;

  std::string_view model_version() const { return recognizer.stem; }
};

// Where a load looks. `resource_dir` empty: the resource folder is unknown. `walk_start`:
// the working folder the developer look-ups walk up from, nullopt when it cannot be read;
// `dev_lookups` false: no walk at all.
struct EngineLocations {
  std::filesystem::path resource_dir;
  bool dev_lookups = false;
  std::optional<std::filesystem::path> walk_start;
};

// The process's working folder, nullopt when it cannot be read.
std::optional<std::filesystem::path> working_folder();

// Loads a new engine; throws LocalEngineError.
std::shared_ptr<LocalEngine> load_local_engine(const EngineLocations& where);
// The same with the application's resource folder and developer look-ups, walking up
// from `walk_start`.
std::shared_ptr<LocalEngine> load_local_engine(
    const AppState& app, const std::optional<std::filesystem::path>& walk_start);

// The models folder a load uses: `<resources>/models` when it exists; else, with developer
// look-ups, the first `src/shell/models` found walking up (or that relative path when none
// is); else none.
std::optional<std::filesystem::path> find_models_dir(const EngineLocations& where);

}  // namespace tessary::face
