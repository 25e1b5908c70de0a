// Writes a whole file under a temporary name in its folder, then renames it into place,
// so a file that exists under its real name is always complete: a crash, a quit or a
// full disk never leaves a truncated file that readers would take as finished.
#pragma once

#include <filesystem>
#include <string_view>

namespace tessary::catalog {

// Throws tessary::Error "write <path>: <reason>"; the temporary file is removed on failure.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tessary::catalog
