// The secret store: the application's few secret values (FTP passwords, the catalog sync
// pairing token, the maker's API key), each sealed with AES-256-GCM (cipher.h) under a
// 32-byte vault key kept in the desktop's key store, all in one JSON file `secrets.dat`
// of the data folder: {"entries":{"<key>":"<stored value>",…}}.
//
// `init` opens the process-wide store once; `store()` hands it out. One mutex guards the
// map and every write of the file; the file is replaced atomically (a temporary file of
// mode 0600, flushed, then renamed), so a crash leaves the old or the new file, never a
// partial one. Secrets are never logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/key_store.h"
#include "secrets/cipher.h"

namespace tessary::secrets {

// The key-store service under which the vault key (and older FTP passwords) are kept.
inline constexpr std::string_view kKeyStoreService = "com.morvane.tessary";
inline constexpr std::string_view kVaultKeyAccount = "secrets-vault-key";
inline constexpr std::string_view kFileName = "secrets.dat";

// Keys in use.
inline constexpr std::string_view kCatalogSyncTokenKey = "catalog_sync.token";
inline constexpr std::string_view kVpsApiKeyKey = "vps_api_key";
std::string ftp_password_key(std::int64_t destination_id);  // "ftp/<id>"

class SecretStore {
 public:
  // Opens the store of `data_dir`: reads secrets.dat (no file: empty), fetches or creates
  // the vault key in `keys`, converts values of the older form. Throws tessary::Error with
  // the opening's messages ("creating data dir {}", "reading secrets file {}", …).
  static std::unique_ptr<SecretStore> open(const std::filesystem::path& data_dir,
                                           std::shared_ptr<platform::KeyStore> keys);

  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // The secret, or nullopt for a missing key and for any value that cannot be opened.
  std::optional<std::string> secrets_get(std::string_view key) const;
  // Replaces the key's value and rewrites the file. "value is empty" for "".
  void secrets_set(std::string_view key, std::string_view value);
  // Removes the key (a missing key is fine) and rewrites the file.
  void secrets_remove(std::string_view key);
  // Removes "ftp/<id>", then deletes the older key-store password of that destination.
  void clear_ftp_password(std::int64_t destination_id);
  // The key-store password "ftp_<id>" of the older scheme; nothing when there is none or
  // the key store cannot be read.
  std::optional<std::string> legacy_ftp_password(std::int64_t destination_id) const;
  // Deletes the key-store password "ftp_<id>" of the older scheme; ignores every failure.
  void delete_legacy_ftp_password(std::int64_t destination_id) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  SecretStore(std::filesystem::path path, std::map<std::string, std::string> entries,
              const VaultKey& key, std::shared_ptr<platform::KeyStore> keys)
      : path_(std::move(path)), entries_(std::move(entries)), key_(key), keys_(std::move(keys)) {}

  void write_file_locked() const;

  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> entries_;
  VaultKey key_;
  std::shared_ptr<platform::KeyStore> keys_;
};

// Opens the process-wide store with the session's key store; does nothing when it is
// already open. Throws tessary::Error; a failed opening leaves the store closed.
void init(const std::filesystem::path& data_dir);
void init(const std::filesystem::path& data_dir, std::shared_ptr<platform::KeyStore> keys);

// The process-wide store; "secrets::store() called before secrets::init()" until an
// opening has succeeded.
SecretStore& store();

// The process-wide store for a feature that needs it. Until an opening has succeeded
// (no Secret Service, no keyring) it fails with the text the user is shown: "the secret
// store is not open, so " followed by `consequence` ("the API key cannot be read").
SecretStore& store_for(std::string_view consequence);

// Parses the text of secrets.dat (exposed for tests); throws on any JSON error and on a
// missing or repeated `entries`.
std::map<std::string, std::string> parse_stored_secrets(const std::string& text);

}  // namespace tessary::secrets
