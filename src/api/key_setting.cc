/*
 * Keeps the API key in the secret store and the other client settings in the settings table. Reads
 * prefer the store and fall back to the row. Writes put a non-empty key only in the store. A
 * start-up step moves a clear-text row into the store. api_client reads both settings over the
 * pool's writer connection and builds the client after releasing it.
 */
#include "api/key_setting.h"

#include "core/log.h"
#include "db/pool.h"
#include "db/settings_store.h"
#include "secrets/store.h"

namespace tessary::api {

std::optional<std::string> read_api_key(SQLite::Database& conn) {
  if (auto key =
          secrets::store_for("the API key cannot be read").secrets_get(secrets::kVpsApiKeyKey)) {
    return key;
  }
  return db::get_setting(conn, kApiKeySetting);
}

void write_api_key(SQLite::Database& conn, const std::optional<std::string>& value) {
  secrets::SecretStore& store = secrets::store_for("the API key cannot be saved");
  if (value && !value->empty()) {
    store.secrets_set(secrets::kVpsApiKeyKey, *value);
    return;
  }
  // The store's key is removed before the row is written, so a later read falls through to exactly
  // the empty or null value stored next.
  store.secrets_remove(secrets::kVpsApiKeyKey);
  db::set_setting(conn, kApiKeySetting, value);
}

void move_api_key_to_secret_store(db::DbPool& pool) {
  secrets::SecretStore& store =
      secrets::store_for("the API key cannot be moved out of the settings table");
  auto w = pool.writer();
  auto in_clear = db::get_setting(*w, kApiKeySetting);
  if (!in_clear || in_clear->empty()) return;
  // A key already in the store is the newer one; the row's copy only goes away.
  if (!store.secrets_get(secrets::kVpsApiKeyKey)) {
    store.secrets_set(secrets::kVpsApiKeyKey, *in_clear);
  }
  db::set_setting(*w, kApiKeySetting, std::string());
  log::target("tessary_desktop_lib::api::client")
      ->info("moved the VPS API key from the settings table into the secret store");
}

ApiClient api_client(db::DbPool& pool) {
  std::optional<std::string> base_url, key;
  {
    auto w = pool.writer();
    base_url = db::get_setting(*w, kBaseUrlSetting);
    key = read_api_key(*w);
  }
  return make_api_client(base_url, key);
}

}  // namespace tessary::api
