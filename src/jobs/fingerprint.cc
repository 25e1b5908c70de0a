#include "jobs/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"
#include "core/utf8.h"

namespace tessary::jobs {
namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int err) {
  throw Error::wrap(fmt::format("{} {}", what, utf8::lossy(path.native())),
                    Error(fmt::format("{} (os error {})", std::strerror(err), err)));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string job_photo_fingerprint(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail("reading metadata of", path, errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail("opening", path, errno);

  // Until the buffer is full or the file ends: a network or FUSE file may hand out the
  // first bytes in several short reads, and the fingerprint must not depend on that.
  std::array<unsigned char, kFingerprintBytes> buf;
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("reading", path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }

  std::uint64_t h = kFnvOffset;
  for (std::size_t i = 0; i < got; ++i) {
    h ^= buf[i];
    h *= kFnvPrime;
  }
  const std::uint64_t f = (size ^ h) * kFnvPrime;
  return fmt::format("{:016x}-{:x}", f, size);
}

}  // namespace tessary::jobs
