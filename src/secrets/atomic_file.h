// Whole-file reads and crash-safe replacement of small files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::secrets {

// The file's bytes, or nullopt when it does not exist; throws std::system_error otherwise.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces `path` with `contents`: writes a new file of mode `mode` beside it under a
// unique temporary name, flushes it to disk, renames it over `path` and flushes the
// folder. Readers and crashes see the old or the new contents, never a mix. Throws
// std::system_error; the temporary file is removed on failure.
void replace_file(const std::filesystem::path& path, std::string_view contents, mode_t mode);

}  // namespace tessary::secrets
