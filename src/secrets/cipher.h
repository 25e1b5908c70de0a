// The stored form of a secret: "v2:" + base64(nonce(12) ‖ ciphertext ‖ tag(16)), sealed
// with AES-256-GCM under the vault key, a fresh random nonce per value and no associated
// data. Values that do not start with "v2:" are of the older obfuscated form (legacy.h).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::secrets {

inline constexpr size_t kVaultKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr std::string_view kCurrentPrefix = "v2:";

using VaultKey = std::array<unsigned char, kVaultKeySize>;

// `size` bytes from the operating system's random source; throws tessary::Error.
std::string random_bytes(size_t size);

// Seals `plaintext`; throws tessary::Error("secret encryption failed") when the cipher
// refuses it.
std::string seal(const VaultKey& key, std::string_view plaintext);

// Opens a value of the current form; nullopt for anything that is not one sealed under
// `key` holding UTF-8 text (bad base64, too short, a failed tag check, bad UTF-8).
std::optional<std::string> unseal(const VaultKey& key, std::string_view stored);

inline bool is_current_form(std::string_view stored) {
  return stored.starts_with(kCurrentPrefix);
}

}  // namespace tessary::secrets
