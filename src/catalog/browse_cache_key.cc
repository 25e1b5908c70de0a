/*
 * Builds a byte string from the path, a separator, and the modification time in milliseconds, size
 * and dimension in little-endian. It hashes that string with SipHash-1-3 into a 16-hex-digit file
 * name. browse_cache_key reads the file status and delegates.
 */
#include "catalog/browse_cache_key.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "catalog/siphash.h"
#include "core/utf8.h"
#include "core/error.h"

namespace tessary::catalog {
namespace {

template <typename T>
void append_le(std::string& out, T value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(value & 0xFF)));
    value >>= 8;
  }
}

}  // namespace

std::string browse_cache_key_of(std::string_view path, unsigned __int128 mtime_ms, uint64_t size,
                                uint32_t dim) {
  std::string data = utf8::lossy(path);
  // 0xFF never occurs in UTF-8 text, so it marks where the path ends before the fixed-width
  // fields.
  data.push_back(static_cast<char>(0xFF));
  append_le(data, mtime_ms, 16);
  append_le(data, size, 8);
  append_le(data, dim, 4);
  return fmt::format("{:016x}.jpg", siphash13(data));
}

std::string browse_cache_key(const std::string& path, uint32_t dim) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw Error(fmt::format("stat {}: {}", path, std::strerror(errno)));
  }
  unsigned __int128 mtime_ms = 0;
  // A time before the epoch counts as 0 ms; 5 s and 750000000 ns give 5750 ms, and sub-millisecond
  // changes leave the key unchanged.
  if (st.st_mtim.tv_sec >= 0) {
    mtime_ms = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000 +
               static_cast<unsigned __int128>(st.st_mtim.tv_nsec / 1'000'000);
  }
  return browse_cache_key_of(path, mtime_ms, static_cast<uint64_t>(st.st_size), dim);
}

}  // namespace tessary::catalog
