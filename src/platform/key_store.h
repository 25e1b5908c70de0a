// Generic-password items kept by the desktop's secret service, found by a service name
// and an account. The production store is the freedesktop Secret Service (libsecret:
// GNOME Keyring, KWallet); there is deliberately no plain-file fallback, since a key kept
// beside the data it protects protects nothing. Tests use MemoryKeyStore.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessary::platform {

// One item of the store. Every failure throws tessary::Error with the service's message.
class KeyEntry {
 public:
  virtual ~KeyEntry() = default;
  // The password, or nullopt when no such item exists.
  virtual std::optional<std::string> get_password() = 0;
  // Creates the item or replaces its password.
  virtual void set_password(std::string_view password) = 0;
  // Deletes the item; a missing item is an error too (callers that do not care ignore it).
  virtual void delete_password() = 0;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // Opens the item of `service` and `account`; fails when the store cannot be reached.
  virtual std::unique_ptr<KeyEntry> open(std::string_view service, std::string_view account) = 0;
};

// The session's Secret Service over D-Bus.
std::shared_ptr<KeyStore> system_key_store();

// Items in this process's memory only; for tests. Thread-safe.
class MemoryKeyStore : public KeyStore, public std::enable_shared_from_this<MemoryKeyStore> {
 public:
  std::unique_ptr<KeyEntry> open(std::string_view service, std::string_view account) override;

  std::optional<std::string> get(const std::string& service, const std::string& account) const;
  void put(const std::string& service, const std::string& account, std::string password);
  bool contains(const std::string& service, const std::string& account) const;

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mu_;
  std::map<Key, std::string> items_;
  friend class MemoryKeyEntry;
};

}  // namespace tessary::platform
