// Writes a whole file under a temporary name in its folder, then renames it into place,
// so a file that exists under its real name is always complete: a crash, a quit or a
// full disk never leaves a truncated file that readers would take as finished.
#pragma once

#include <filesystem>
#include <string_view>

namespace tessary::catalog {

// Throws tessary::Error "write <path>: <reason> (os error <n>)"; the temporary file is
// removed on failure. A path holding a NUL byte is refused (EINVAL): the system would
// cut the name there and write another file.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// A name for the temporary file beside `path` (hidden, unique in this process), for
// writers that produce the file themselves and then rename it into place.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

}  // namespace tessary::catalog
