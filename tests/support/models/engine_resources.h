// Resource folders for the recognition engine, laid out in a test's temporary folder:
// `<folder>/models` with the runtime library the build bootstrapped and the stand-in models
// asked for.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tessary::testing {

// The runtime library the build links into its models folder.
std::filesystem::path bootstrapped_runtime();

// Makes `<folder>/models` holding a link to the runtime (unless `with_runtime` is false)
// and a stand-in for each file in `model_files`; returns the models folder.
std::filesystem::path make_models_dir(const std::filesystem::path& folder,
                                      const std::vector<std::string>& model_files,
                                      bool with_runtime = true);

// The detector, one recogniser and every optional model.
std::vector<std::string> complete_model_set(const std::string& recognizer_file);

}  // namespace tessary::testing
