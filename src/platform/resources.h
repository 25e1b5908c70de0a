// The application's resource folder: on Linux the folder that holds the running program,
// where the build puts the helper programs it ships (binaries/exiftool and the like).
#pragma once

#include <filesystem>

namespace tessary::platform {

// Throws tessary::Error when the running program's path cannot be read.
std::filesystem::path resource_dir();

}  // namespace tessary::platform
