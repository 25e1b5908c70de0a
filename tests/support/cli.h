// Runs the real tessary-cli binary against a home folder of the test's.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tessary::testing {

inline const char* cli_path() { return TESSARY_CLI_PATH; }

// tessary-cli --home HOME invoke NAME JSON, with TESSARY_LOG as given (empty: unset).
platform::ProcessResult invoke_cli(const std::filesystem::path& home, const std::string& name,
                                   const std::string& json, const std::string& log_filter = "");

}  // namespace tessary::testing
