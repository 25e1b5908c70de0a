#include "secrets/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tessary::secrets {
namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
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
  // Closes now so that a failing close (a late write error) is seen.
  void close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw_errno("close");
  }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("open");
  }
  Fd fd(raw);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("read");
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void replace_file(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string temp = (dir / (path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp creates the file with mode 0600 and O_EXCL, so it is never readable by
  // others and never shared with another writer.
  int raw = ::mkostemp(temp.data(), O_CLOEXEC);
  if (raw < 0) throw_errno("create temporary file");
  Fd fd(raw);
  try {
    size_t done = 0;
    while (done < contents.size()) {
      ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("write");
      }
      done += static_cast<size_t>(n);
    }
    // mkostemp already gave 0600 less the umask; set the exact mode. A failure here leaves
    // the file no more open than 0600, so it is not worth failing the write for.
    while (::fchmod(fd.get(), mode) != 0 && errno == EINTR) {
    }
    if (::fsync(fd.get()) != 0) throw_errno("fsync");
    fd.close();
    if (::rename(temp.c_str(), path.c_str()) != 0) throw_errno("rename");
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // The rename is durable only once the folder itself is flushed.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace tessary::secrets
