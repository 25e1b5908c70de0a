/*
 * Keeps the process's secrets in one map of key to stored value, mirrored to a JSON file that
 * every change rewrites under the store's mutex. open reads and checks the file, loads or creates
 * the vault key in the platform key store, then re-seals older-form values so that the map
 * afterwards holds only the current form. init publishes a single store through an atomic pointer,
 * and store and store_for hand it out.
 */
#include "secrets/store.h"

#include <atomic>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/log.h"
#include "secrets/atomic_file.h"
#include "secrets/encoding.h"
#include "secrets/legacy.h"

namespace tessary::secrets {
namespace {

auto logger() {
  return log::target("tessary_desktop_lib::secrets");
}

// Set once by a successful init and never cleared or freed, so references returned by store() stay
// valid for the life of the process.
std::atomic<SecretStore*> g_store{nullptr};

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Fetches the vault key, creating it on the first run on this machine.
VaultKey load_vault_key(platform::KeyStore& keys, bool have_entries) {
  std::unique_ptr<platform::KeyEntry> entry;
  try {
    entry = keys.open(kKeyStoreService, kVaultKeyAccount);
  } catch (const std::exception& e) {
    throw Error::wrap("opening Keychain entry for vault key", e);
  }
  std::optional<std::string> text;
  try {
    text = entry->get_password();
  } catch (const std::exception& e) {
    throw Error(fmt::format("reading vault key from Keychain: {}", full_message(e)));
  }
  VaultKey key{};
  // No stored key means a first run. The new random key is saved to the key store before any use,
  // so a failure to save it aborts the opening instead of sealing values under a key that would be
  // lost.
  if (!text) {
    std::string fresh = random_bytes(kVaultKeySize);
    try {
      entry->set_password(base64_encode(fresh));
    } catch (const std::exception& e) {
      throw Error::wrap("writing vault key to Keychain", e);
    }
    std::copy(fresh.begin(), fresh.end(), key.begin());
    // have_entries tells a true first run from a lost key. Values already sealed under the old key
    // stay in the file, but secrets_get returns nullopt for them.
    if (have_entries) {
      logger()->warn(
          "no vault key in the key store: created a new one; stored secrets "
          "sealed under the old key can no longer be read");
    } else {
      logger()->info("created a new vault key in the key store");
    }
    return key;
  }
  // The key is kept as base64 text; trimming lets surrounding whitespace or a trailing newline
  // pass.
  auto decoded = base64_decode(trim(*text));
  if (!decoded) throw Error("vault key is not valid base64");
  if (decoded->size() != kVaultKeySize) {
    throw Error(fmt::format("vault key must be 32 bytes, got {}", decoded->size()));
  }
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

// The account of a destination's password in the key store, under the older scheme.
std::string legacy_ftp_account(std::int64_t destination_id) {
  return fmt::format("ftp_{}", destination_id);
}

}  // namespace

std::string ftp_password_key(std::int64_t destination_id) {
  return fmt::format("ftp/{}", destination_id);
}

std::map<std::string, std::string> parse_stored_secrets(const std::string& text) {
  int entries_seen = 0;
  // The callback sees every key as it is parsed. Counting "entries" at depth 1, the members of the
  // top-level object, catches a repeat that the parsed object alone would not show.
  auto count_entries = [&entries_seen](int depth, nlohmann::json::parse_event_t event,
                                       nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed == "entries") {
      ++entries_seen;
    }
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(text, count_entries);
  if (!doc.is_object()) throw Error("invalid type: expected struct StoredSecrets");
  if (entries_seen > 1) throw Error("duplicate field `entries`");
  auto it = doc.find("entries");
  if (it == doc.end()) throw Error("missing field `entries`");
  // Any non-string value under entries makes this conversion throw; open turns such library
  // exceptions into Error.
  return it->get<std::map<std::string, std::string>>();
}

std::unique_ptr<SecretStore> SecretStore::open(const std::filesystem::path& data_dir,
                                               std::shared_ptr<platform::KeyStore> keys) {
  try {
    std::filesystem::create_directories(data_dir);
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("creating data dir {}", data_dir.string()), e);
  }
  std::filesystem::path path = data_dir / kFileName;

  std::map<std::string, std::string> entries;
  std::optional<std::string> text;
  try {
    text = read_whole_file(path);
    if (text) {
      if (auto bad = utf8_error_offset(*text)) {
        throw Error(fmt::format("stream did not contain valid UTF-8 (at byte {})", *bad));
      }
    }
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("reading secrets file {}", path.string()), e);
  }
  if (text) {
    try {
      entries = parse_stored_secrets(*text);
    } catch (const Error&) {
      throw;
    } catch (const std::exception& e) {
      throw Error(e.what());
    }
  }

  // The key is loaded only after the file has parsed, so a broken file fails the opening without
  // touching the key store.
  VaultKey key = load_vault_key(*keys, !entries.empty());
  std::unique_ptr<SecretStore> store(new SecretStore(path, std::move(entries), key, keys));

  // Values of the older form are converted now, once; those that do not decode are
  // dropped (they could never be read back anyway).
  std::lock_guard lock(store->mu_);
  // Keys are gathered first because erasing entries while iterating the map would break the loop.
  std::vector<std::string> older;
  for (const auto& [k, v] : store->entries_) {
    if (!is_current_form(v)) older.push_back(k);
  }
  for (const auto& k : older) {
    std::string plain;
    try {
      plain = decode_legacy(store->entries_[k]);
    } catch (const std::exception& e) {
      logger()->warn("dropping stored secret {}: its older-form value does not decode ({})", k,
                     e.what());
      store->entries_.erase(k);
      continue;
    }
    // Older-form values are sealed under the key just loaded, even when that key was newly
    // created.
    store->entries_[k] = seal(store->key_, plain);
  }
  // The file is rewritten only when something changed; a store holding only current-form values
  // opens without a write.
  if (!older.empty()) store->write_file_locked();
  return store;
}

std::optional<std::string> SecretStore::secrets_get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  if (is_current_form(it->second)) return unseal(key_, it->second);
  try {
    return decode_legacy(it->second);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void SecretStore::secrets_set(std::string_view key, std::string_view value) {
  if (value.empty()) throw Error("value is empty");
  // Sealing runs before the lock is taken, so the cipher work does not hold up other callers; an
  // empty value is refused before any change.
  std::string sealed = seal(key_, value);
  std::lock_guard lock(mu_);
  entries_[std::string(key)] = std::move(sealed);
  write_file_locked();
}

void SecretStore::secrets_remove(std::string_view key) {
  std::lock_guard lock(mu_);
  entries_.erase(std::string(key));
  write_file_locked();
}

void SecretStore::clear_ftp_password(std::int64_t destination_id) {
  // These are two separate steps: the remove may throw before the key-store item is touched, while
  // failures of the delete are swallowed.
  secrets_remove(ftp_password_key(destination_id));
  delete_legacy_ftp_password(destination_id);
}

std::optional<std::string> SecretStore::legacy_ftp_password(std::int64_t destination_id) const {
  try {
    return keys_->open(kKeyStoreService, legacy_ftp_account(destination_id))->get_password();
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable item counts as none
  }
}

void SecretStore::delete_legacy_ftp_password(std::int64_t destination_id) const {
  try {
    keys_->open(kKeyStoreService, legacy_ftp_account(destination_id))->delete_password();
  } catch (const std::exception&) {
    // Most destinations never had a password of the older scheme.
  }
}

void SecretStore::write_file_locked() const {
  std::string text;
  try {
    // entries_ is a std::map, so keys are written in sorted order and the same map always produces
    // the same text.
    text = nlohmann::json{{"entries", entries_}}.dump();
  } catch (const std::exception& e) {
    throw Error::wrap("serializing secrets", e);
  }
  try {
    replace_file(path_, text, 0600);
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("writing {}", path_.string()), e);
  }
}

void init(const std::filesystem::path& data_dir) {
  if (g_store.load() != nullptr) return;
  init(data_dir, platform::system_key_store());
}

void init(const std::filesystem::path& data_dir, std::shared_ptr<platform::KeyStore> keys) {
  if (g_store.load() != nullptr) return;
  // Two threads may both open a store. The compare-exchange keeps the first one to finish, and the
  // other store is destroyed along with its unique_ptr.
  std::unique_ptr<SecretStore> opened = SecretStore::open(data_dir, std::move(keys));
  SecretStore* expected = nullptr;
  // The first opening to finish wins; the store then lives until the process ends.
  if (g_store.compare_exchange_strong(expected, opened.get())) opened.release();
}

SecretStore& store() {
  SecretStore* s = g_store.load();
  if (s == nullptr) throw Error("secrets::store() called before secrets::init()");
  return *s;
}

SecretStore& store_for(std::string_view consequence) {
  SecretStore* s = g_store.load();
  if (s == nullptr) throw Error(fmt::format("the secret store is not open, so {}", consequence));
  return *s;
}

}  // namespace tessary::secrets
