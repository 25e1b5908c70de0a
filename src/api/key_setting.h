// The settings of the API client. The maker's API key is a secret: it lives in the secret
// store, not in the `settings` table, and the settings commands route the key
// `vps_api_key` here so that their callers see the same get/set contract.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "api/client.h"

namespace tessary::db {
class DbPool;
}

namespace tessary::api {

inline constexpr std::string_view kBaseUrlSetting = "vps_base_url";
inline constexpr std::string_view kApiKeySetting = "vps_api_key";

// The API key: the secret store's value, else the value of the settings row (the seeded
// empty text, or NULL). Fails with "the secret store is not open, so the API key cannot be
// read" when it is not open.
std::optional<std::string> read_api_key(SQLite::Database& conn);

// A non-empty key goes into the secret store only; an empty or null value removes it
// there and is stored in the row as given. Fails with "the secret store is not open, so
// the API key cannot be saved" when it is not open, and writes nothing then.
void write_api_key(SQLite::Database& conn, const std::optional<std::string>& value);

// Moves a key that an earlier version kept in the clear in the settings table into the
// secret store and empties the row. Run at start-up once the secret store is open.
void move_api_key_to_secret_store(db::DbPool& pool);

// The client built from the current settings (read under the writer lock, which is
// released before any network traffic).
ApiClient api_client(db::DbPool& pool);

}  // namespace tessary::api
