/*
 * Locates the model folder and builds the local engine from it. find_models_dir prefers the
 * resource folder's models and, when development lookups are on, walks up from a start folder.
 * load_local_engine first checks every required file, then loads the ONNX runtime library, and
 * only then builds the detector and recognizer sessions, throwing LocalEngineError with a kind on
 * any failure. The jersey pair, the colour-region model and the vision helper come last. Each of
 * those logs a warning and leaves its member empty when missing or failing.
 */
#include "face/local/loader.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "app_state.h"
#include "core/log.h"
#include "core/utf8.h"

namespace tessary::face {
namespace fs = std::filesystem;
namespace {

const std::shared_ptr<spdlog::logger>& loader_log() {
  // Created on first use. Function-local statics are initialised once, even across threads.
  static const auto logger = log::target(kLoaderLogTarget);
  return logger;
}

// Any file-system entry; a failed status query counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// The first of `start` and its parents, at most kDevWalkFolders of them, where
// `<folder>/<relative>` exists.
std::optional<fs::path> walk_up(fs::path dir, const fs::path& relative) {
  // `dir` itself is tried first, then its parents. For example, /a/b/c tries /a/b/c/rel, /a/b/rel,
  // /a/rel and so on. The walk stops at the root, whose parent is itself.
  for (int i = 0; i < kDevWalkFolders; ++i) {
    auto candidate = dir / relative;
    if (present(candidate)) return candidate;
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

bool detector_forced_to_cpu() {
  const char* value = std::getenv(kDetectorCpuVariable);
  // The value is never compared to anything: being set and passing the UTF-8 check is enough.
  return value != nullptr && utf8::is_valid(value);
}

// Any exception from the session constructor becomes a session_creation_failed error that names
// the session.
std::unique_ptr<OnnxSession> build_session(std::string_view name, const fs::path& path,
                                           ExecutionProvider provider) {
  try {
    return std::make_unique<OnnxSession>(std::string(name), path, provider);
  } catch (const std::exception& e) {
    throw LocalEngineError::session_creation_failed(name, full_message(e));
  }
}

std::optional<JerseyModels> load_jersey_models(const fs::path& models) {
  const auto& log = loader_log();
  const auto detector_path = models / kJerseyDetectorFile;
  const auto reader_path = models / kJerseyReaderFile;
  // Both files must exist. If either is missing or fails to build, the whole pair is absent. Both
  // sessions run on the CPU provider.
  if (!present(detector_path) || !present(reader_path)) {
    log->warn("jersey OCR models not found in {} — OCR boost will be unavailable", models.string());
    return std::nullopt;
  }
  JerseyModels pair;
  try {
    pair.detector = build_session(kJerseyDetectorSession, detector_path, ExecutionProvider::kCpu);
  } catch (const std::exception& e) {
    log->warn("failed to load {}: {}", kJerseyDetectorFile, e.what());
    return std::nullopt;
  }
  try {
    pair.reader = build_session(kJerseyReaderSession, reader_path, ExecutionProvider::kCpu);
  } catch (const std::exception& e) {
    log->warn("failed to load {}: {}", kJerseyReaderFile, e.what());
    return std::nullopt;
  }
  log->info("jersey OCR ready: yolo={} parseq={}", detector_path.string(), reader_path.string());
  return pair;
}

std::unique_ptr<OnnxSession> load_color_region(const fs::path& models) {
  const auto& log = loader_log();
  const auto path = models / kColorRegionFile;
  if (!present(path)) {
    log->warn("{} not found in {}", kColorRegionFile, models.string());
    return nullptr;
  }
  try {
    auto session = build_session(kColorRegionSession, path, ExecutionProvider::kCpu);
    log->info("color_region model ready: {}", path.string());
    return session;
  } catch (const std::exception& e) {
    log->warn("failed to load {}: {}", kColorRegionFile, e.what());
    return nullptr;
  }
}

std::optional<fs::path> find_vision_program(const EngineLocations& where) {
  const fs::path in_folder = fs::path("binaries") / kVisionProgram / kVisionProgram;
  // Looks for binaries/<program>/<program> under the resource folder first.
  if (!where.resource_dir.empty() && present(where.resource_dir / in_folder)) {
    return where.resource_dir / in_folder;
  }
  if (where.dev_lookups) {
    // With development lookups on but no start folder, gives up without the warning below.
    if (!where.walk_start) return std::nullopt;
    if (auto found = walk_up(*where.walk_start, fs::path(kAppSourceFolder) / in_folder)) {
      return found;
    }
  }
  loader_log()->warn("vision_ocr sidecar binary not found — YOLO fallback will be unavailable");
  return std::nullopt;
}

}  // namespace

LocalEngineError LocalEngineError::model_files_not_found() {
  return {Kind::kModelFilesNotFound, "model files not found — run `bash scripts/setup-models.sh`"};
}

LocalEngineError LocalEngineError::runtime_init_failed(const std::string& message) {
  return {Kind::kRuntimeInitFailed, fmt::format("onnx runtime init failed: {}", message)};
}

LocalEngineError LocalEngineError::session_creation_failed(std::string_view session,
                                                           const std::string& message) {
  return {Kind::kSessionCreationFailed,
          fmt::format("session creation failed for {}: {}", session, message)};
}

// Gives nothing when the current folder cannot be read, rather than throwing.
std::optional<fs::path> working_folder() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

std::optional<fs::path> find_models_dir(const EngineLocations& where) {
  if (!where.resource_dir.empty() && present(where.resource_dir / "models")) {
    return where.resource_dir / "models";
  }
  if (!where.dev_lookups) return std::nullopt;
  const fs::path dev_models = fs::path(kAppSourceFolder) / "models";
  if (auto found = walk_up(where.walk_start.value_or(fs::path(".")), dev_models)) return *found;
  // Nothing was found, so the relative path is returned unchecked. The presence checks in
  // load_local_engine then raise model_files_not_found.
  return dev_models;
}

std::shared_ptr<LocalEngine> load_local_engine(const EngineLocations& where) {
  const auto& log = loader_log();
  const auto found_models = find_models_dir(where);
  if (!found_models) throw LocalEngineError::model_files_not_found();
  const fs::path& models = *found_models;

  auto engine = std::make_shared<LocalEngine>();
  bool chosen = false;
  // The first entry of kRecognizers whose file is present wins, in table order.
  for (const auto& candidate : kRecognizers) {
    if (present(models / candidate.file)) {
      engine->recognizer = candidate;
      engine->recognizer_path = models / candidate.file;
      chosen = true;
      break;
    }
  }
  // Every required file is checked before the runtime library is loaded, so a missing file never
  // leaves a half-initialised runtime.
  if (!chosen) throw LocalEngineError::model_files_not_found();
  const fs::path detector_path = models / kDetectorFile;
  if (!present(detector_path)) throw LocalEngineError::model_files_not_found();
  const fs::path library = models / kRuntimeLibraryFile;
  if (!present(library)) throw LocalEngineError::model_files_not_found();

  log->info("LocalEngine: recognizer = {} ({})", engine->recognizer.stem,
            engine->recognizer_path.string());

  // Sessions are built only after this point, because they need the runtime library loaded.
  try {
    load_onnx_runtime(library);
  } catch (const std::exception& e) {
    throw LocalEngineError::runtime_init_failed(full_message(e));
  }

  // The detector defaults to Core ML, and the environment variable moves it to the CPU. The
  // recognizer below always asks for Core ML.
  auto detector_provider = ExecutionProvider::kCoreML;
  if (detector_forced_to_cpu()) {
    log->info("LocalEngine: SCRFD detector forced to CPU EP (MVN_DETECTOR_CPU set)");
    detector_provider = ExecutionProvider::kCpu;
  }
  engine->detector = build_session(kDetectorSession, detector_path, detector_provider);
  engine->coreml = engine->detector->coreml();
  engine->recognizer_session =
      build_session(engine->recognizer.stem, engine->recognizer_path, ExecutionProvider::kCoreML);

  // The optional parts never stop the engine from loading by themselves: each is left empty and
  // logged instead.
  engine->jersey = load_jersey_models(models);
  engine->color_region = load_color_region(models);
  engine->vision_program = find_vision_program(where);
  return engine;
}

std::shared_ptr<LocalEngine> load_local_engine(const AppState& app,
                                               const std::optional<fs::path>& walk_start) {
  return load_local_engine(
      EngineLocations{app.paths.resource_dir, app.resources.walk_up, walk_start});
}

}  // namespace tessary::face
