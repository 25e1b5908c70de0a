/*
 * Resolves the model folder under the platform resource directory and tries to load the engine.
 * Loading throws in every case, naming either the missing detector file or the absent runtime.
 */
#include "face/engine.h"

#include <system_error>

#include "core/error.h"
#include "platform/resources.h"

namespace tessary::face {

std::filesystem::path models_dir() { return platform::resource_dir() / "models"; }

std::shared_ptr<LocalEngine> load_local_engine() {
  const auto detector = models_dir() / "scrfd_10g_bnkps.onnx";
  std::error_code ec;
  if (!std::filesystem::exists(detector, ec)) {
    throw Error::wrap("loading the face detector",
                      Error("model file not found: " + detector.string()));
  }
  throw Error::wrap("loading the face detector",
                    Error("the neural-network runtime is not part of this version"));
}

}  // namespace tessary::face
