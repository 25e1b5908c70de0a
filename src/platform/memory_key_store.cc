/*
 * An in-memory key store for tests: items live in a mutex-guarded map keyed by the (service,
 * account) pair. Each entry that open hands out holds a shared_ptr to the store, so the store must
 * be owned by a shared_ptr and lives at least as long as its entries. Entry reads and writes go
 * through the store's locked get and put; delete takes the store's mutex itself through friend
 * access.
 */
#include "core/error.h"
#include "platform/key_store.h"

namespace tessary::platform {

class MemoryKeyEntry : public KeyEntry {
 public:
  MemoryKeyEntry(std::shared_ptr<MemoryKeyStore> store, std::string service, std::string account)
      : store_(std::move(store)), service_(std::move(service)), account_(std::move(account)) {}

  std::optional<std::string> get_password() override { return store_->get(service_, account_); }

  void set_password(std::string_view password) override {
    store_->put(service_, account_, std::string(password));
  }

  void delete_password() override {
    // The store has no erase method, so its mutex is taken here directly. erase on a map returns 0
    // or 1, and 0 means the item was missing.
    std::lock_guard lock(store_->mu_);
    if (store_->items_.erase({service_, account_}) == 0) throw Error("No matching entry found");
  }

 private:
  std::shared_ptr<MemoryKeyStore> store_;
  std::string service_, account_;
};

std::unique_ptr<KeyEntry> MemoryKeyStore::open(std::string_view service, std::string_view account) {
  // shared_from_this throws std::bad_weak_ptr when this store is not owned by a shared_ptr.
  return std::make_unique<MemoryKeyEntry>(shared_from_this(), std::string(service),
                                          std::string(account));
}

std::optional<std::string> MemoryKeyStore::get(const std::string& service,
                                               const std::string& account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeyStore::put(const std::string& service, const std::string& account,
                         std::string password) {
  std::lock_guard lock(mu_);
  // operator[] inserts a missing key or overwrites an existing one, so put both creates and
  // replaces an item.
  items_[{service, account}] = std::move(password);
}

bool MemoryKeyStore::contains(const std::string& service, const std::string& account) const {
  // Goes through get, so the lock is taken once and the password is copied only to test for its
  // presence.
  return get(service, account).has_value();
}

}  // namespace tessary::platform
