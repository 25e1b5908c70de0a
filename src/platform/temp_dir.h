// The process's private temporary folder: one folder per process, made with mkdtemp
// (mode 0700) under $TMPDIR (when it names an absolute folder) or /tmp. Scratch files and
// files another program reads back (the ExifTool config, converter output) go here, never
// under a fixed name in the shared /tmp, where another user could plant a file or a link.
#pragma once

#include <filesystem>

namespace tessary::platform {

// The folder, created on first use; every later call and every thread gets the same
// path. Throws tessary::Error when it cannot be created; the next call tries again.
// The folder is removed when the process exits normally.
std::filesystem::path private_temp_dir();

}  // namespace tessary::platform
