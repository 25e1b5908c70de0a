/*
 * Creates a uniquely named hidden file beside the target and writes all the bytes, retrying after
 * interruptions and short writes. It then closes the file and renames it over the target. On each
 * failure path the temporary file is deleted before the error is thrown.
 */
#include "catalog/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"

namespace tessary::catalog {
namespace {

// Shared by all threads; with the process id it makes each temporary name unique, and relaxed
// ordering suffices because only distinct values matter.
std::atomic<uint64_t> g_counter{0};

}  // namespace

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  auto name = fmt::format(".{}.{}-{}.tmp", path.filename().string(), ::getpid(),
                          g_counter.fetch_add(1, std::memory_order_relaxed));
  return path.parent_path() / name;
}

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  auto fail = [&](int err) {
    return Error(fmt::format("write {}: {} (os error {})", path.string(), std::strerror(err), err));
  };
  if (path.native().find('\0') != std::string::npos) throw fail(EINVAL);
  const auto tmp = temporary_sibling(path);
  // O_EXCL fails rather than reuse a leftover file of the same name; the umask narrows mode 0666.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw fail(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried; a zero-byte write would loop forever, so it is reported as
    // EIO.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw fail(err);
    }
    done += static_cast<size_t>(n);
  }
  // Close is checked because a deferred write error can surface there, and then nothing is
  // renamed.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw fail(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw fail(err);
  }
}

}  // namespace tessary::catalog
