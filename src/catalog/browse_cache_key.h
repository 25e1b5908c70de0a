// The file name that identifies one size of one version of a photo: 16 lower-case hex
// digits of a SipHash-1-3 over the path text, modification time, size and long edge,
// then ".jpg". Editing, replacing or touching the photo changes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::catalog {

// Throws tessary::Error "stat <path>: <reason>".
std::string browse_cache_key(const std::string& path, uint32_t dim);

// The key of known file facts (the part after reading the file's status).
std::string browse_cache_key_of(std::string_view path, unsigned __int128 mtime_ms, uint64_t size,
                                uint32_t dim);

}  // namespace tessary::catalog
