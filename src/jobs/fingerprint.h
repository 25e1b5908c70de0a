// The cheap content fingerprint of a job photo: FNV-1a 64 over the file's first 65,536
// bytes, mixed with the file's size, as "{:016x}-{:x}" (hash, then size in hex). Two files
// that share their first 65,536 bytes and their size share it, so it tells a changed file
// from an unchanged one, not one file from another.
#pragma once

#include <filesystem>
#include <string>

namespace tessary::jobs {

inline constexpr std::size_t kFingerprintBytes = 65536;

// Reads the size (following links) and at most the first 65,536 bytes. Throws
// tessary::Error ("reading {path}: {os text} (os error {n})") when the file cannot be
// examined, opened or read.
std::string job_photo_fingerprint(const std::filesystem::path& path);

}  // namespace tessary::jobs
