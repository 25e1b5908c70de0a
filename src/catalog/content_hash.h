// The catalog's content hash: SHA-256 of a file's bytes as 64 lower-case hexadecimal
// digits. Two files with the same hash are one asset.
#pragma once

#include <string>

namespace tessary::catalog {

inline constexpr size_t kHashReadSize = 1 << 20;

// Reads the file once in 1 MiB pieces. Throws tessary::Error "open <path>" or "read", each
// with the system error as its cause.
std::string hash_file_sha256(const std::string& path);

}  // namespace tessary::catalog
