/*
 * Computes a file's SHA-256 with OpenSSL's EVP interface by streaming the file through a
 * kHashReadSize buffer, then renders the digest as lower-case hex. Fd closes the descriptor, and a
 * unique_ptr with MdCtxFree frees the digest context, on every exit, including the throws for open
 * and read failures.
 */
#include "catalog/content_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/error.h"

namespace tessary::catalog {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Error system_failure(std::string context, int err) {
  return Error::wrap(std::move(context), std::system_error(err, std::generic_category()));
}

}  // namespace

std::string hash_file_sha256(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw system_failure(fmt::format("open {}", path), errno);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw Error("sha256 unavailable");
  }
  std::vector<unsigned char> buf(kHashReadSize);
  for (;;) {
    ssize_t n = ::read(file.fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried instead of being reported as a failure.
      if (errno == EINTR) continue;
      throw system_failure("read", errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: the byte 0x3a gives '3' then 'a', so a 32-byte SHA-256 digest becomes 64
    // characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace tessary::catalog
