// ONNX Runtime, loaded at run time from a shared library file, and the sessions built on it.
//
// The runtime is loaded once per process: the first successful `load_onnx_runtime`
// dlopens the library (RTLD_NOW | RTLD_LOCAL), takes the API of the version our headers
// declare and creates the environment "morvane-local"; both live until the process ends.
// Later calls, whatever library path they name, use the runtime already loaded: a second
// copy of the library could not replace the first. A failed load leaves nothing behind,
// so a later call may try again.
//
// An `OnnxSession` is one model built from its file's bytes (graph optimisation level all,
// two intra-operation threads). It runs one inference at a time: `run` takes the session's
// own lock for that one run, so threads sharing a session take turns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tessary::face {

// Name of the environment the runtime is created under.
inline constexpr std::string_view kOnnxEnvironmentName = "morvane-local";

// Loads the runtime from `library` unless one is loaded already. Throws tessary::Error
// with the runtime's (or the dynamic loader's) message when it cannot.
void load_onnx_runtime(const std::filesystem::path& library);

// Whether this process has loaded the runtime.
bool onnx_runtime_loaded();

enum class ExecutionProvider {
  kCoreML,  // asked for by name; where the runtime lacks it the session runs on the CPU
  kCpu,
};

// A float32 tensor read back from a run.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

// A failed `OnnxSession::run`, saying which step failed so callers can give each its own
// context: wrapping the input as a runtime value, the run itself, or reading output
// number `output()` back as float32.
class OnnxRunError : public Error {
 public:
  enum class Stage { kWrapInput, kRun, kReadOutput };
  OnnxRunError(Stage stage, std::string message, std::size_t output = 0)
      : Error(std::move(message)), stage_(stage), output_(output) {}
  Stage stage() const { return stage_; }
  std::size_t output() const { return output_; }

 private:
  Stage stage_;
  std::size_t output_;
};

class OnnxSession {
 public:
  // Builds the session from the model file's bytes. Needs the runtime loaded. Throws
  // tessary::Error with the message of the step that failed.
  OnnxSession(std::string name, std::filesystem::path path, ExecutionProvider provider);
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }
  // True only when the CoreML execution provider was asked for and really appended.
  bool coreml() const { return coreml_; }
  // The model's output names, in its output order (the order `run` returns them in).
  const std::vector<std::string>& output_names() const;

  // One inference: `input` (laid out as `shape`) bound to the model's first input, every
  // output read back as float32, in the model's output order. Throws OnnxRunError.
  std::vector<Tensor> run(std::span<const float> input, std::span<const std::int64_t> shape);

 private:
  struct Impl;
  std::string name_;
  std::filesystem::path path_;
  bool coreml_ = false;
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::face
