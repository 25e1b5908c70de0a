/*
 * Seals and opens secret values with AES-256-GCM through OpenSSL's EVP calls. seal draws a fresh
 * nonce from random_bytes, encrypts, appends the tag and base64-encodes the result behind
 * kCurrentPrefix. unseal undoes each step and turns every failure, a wrong key or altered bytes
 * included, into nullopt rather than an exception.
 */
#include "secrets/cipher.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "core/error.h"
#include "secrets/encoding.h"

namespace tessary::secrets {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string random_bytes(size_t size) {
  std::string out(size, '\0');
  size_t filled = 0;
  while (filled < size) {
    // getrandom may fill fewer bytes than asked, so the loop asks again for the remainder; on
    // EINTR it simply retries.
    ssize_t n = ::getrandom(out.data() + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("reading random bytes: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
  return out;
}

std::string seal(const VaultKey& key, std::string_view plaintext) {
  const Error refused("secret encryption failed");
  // EVP takes int lengths; GCM itself allows far more than any secret needs.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - 32) throw refused;
  std::string nonce = random_bytes(kNonceSize);
  // GCM adds no padding: a 5-byte secret gives 12 + 5 + 16 = 33 bytes, which is 44 base64
  // characters, or 47 with the prefix.
  std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
  std::memcpy(sealed.data(), nonce.data(), kNonceSize);

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  // The chain stops at the first failing call. The nonce length must be set before the key and
  // nonce are given. The length check confirms that the ciphertext exactly filled its slot, so the
  // tag is written right after it.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(sealed) + kNonceSize, &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(sealed) + kNonceSize + len, &tail) != 1 ||
      static_cast<size_t>(len + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          bytes(sealed) + kNonceSize + plaintext.size()) != 1) {
    throw refused;
  }
  return std::string(kCurrentPrefix) + base64_encode(sealed);
}

std::optional<std::string> unseal(const VaultKey& key, std::string_view stored) {
  if (!is_current_form(stored)) return std::nullopt;
  auto sealed = base64_decode(stored.substr(kCurrentPrefix.size()));
  if (!sealed || sealed->size() < kNonceSize + kTagSize) return std::nullopt;
  const size_t text_size = sealed->size() - kNonceSize - kTagSize;
  if (text_size > static_cast<size_t>(INT_MAX) - 32) return std::nullopt;
  std::string_view nonce(sealed->data(), kNonceSize);
  std::string_view ciphertext(sealed->data() + kNonceSize, text_size);
  std::string tag(sealed->data() + kNonceSize + text_size, kTagSize);
  std::string plain(text_size, '\0');

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(ciphertext),
                        static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &tail) != 1) {
    return std::nullopt;  // includes a failed tag check
  }
  plain.resize(static_cast<size_t>(len + tail));
  // Decrypted bytes that are not UTF-8 are reported like any other value that cannot be opened.
  if (!is_valid_utf8(plain)) return std::nullopt;
  return plain;
}

}  // namespace tessary::secrets
