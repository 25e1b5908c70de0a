#include "support/models/engine_resources.h"

#include "face/local/loader.h"
#include "support/models/onnx_models.h"

namespace tessary::testing {

std::filesystem::path bootstrapped_runtime() {
  return std::filesystem::path(TESSARY_BINARY_DIR) / "models" / face::kRuntimeLibraryFile;
}

std::filesystem::path make_models_dir(const std::filesystem::path& folder,
                                      const std::vector<std::string>& model_files,
                                      bool with_runtime) {
  const auto models = folder / "models";
  std::filesystem::create_directories(models);
  // create_symlink fails if the link already exists, so each folder can be set up only once with
  // the runtime.
  if (with_runtime) {
    std::filesystem::create_symlink(bootstrapped_runtime(), models / face::kRuntimeLibraryFile);
  }
  for (const auto& f : model_files) write_standin_model(models, f);
  return models;
}

// Order: detector, the given recogniser, jersey detector, jersey reader, color-region model.
std::vector<std::string> complete_model_set(const std::string& recognizer_file) {
  return {std::string(face::kDetectorFile), recognizer_file, std::string(face::kJerseyDetectorFile),
          std::string(face::kJerseyReaderFile), std::string(face::kColorRegionFile)};
}

}  // namespace tessary::testing
