/*
 * Reads and writes the settings table, one prepared statement per call on the given connection.
 * Values are read through column_text and column_opt_text, so a stored NULL comes back as an empty
 * optional.
 */
#include "db/settings_store.h"

#include <SQLiteCpp/Statement.h>

#include "db/columns.h"

namespace tessary::db {

std::vector<Setting> list_settings(SQLite::Database& conn) {
  SQLite::Statement q(conn, "SELECT key, value FROM settings ORDER BY key");
  std::vector<Setting> out;
  while (q.executeStep()) {
    out.push_back(Setting{column_text(q, 0), column_opt_text(q, 1)});
  }
  return out;
}

std::optional<std::string> get_setting(SQLite::Database& conn, std::string_view key) {
  SQLite::Statement q(conn, "SELECT value FROM settings WHERE key = ?1");
  q.bind(1, std::string(key));
  // A missing key and a NULL value both end as an empty optional.
  if (!q.executeStep()) return std::nullopt;
  return column_opt_text(q, 0);
}

void set_setting(SQLite::Database& conn, std::string_view key,
                 const std::optional<std::string>& value) {
  // The upsert keeps one row per key; ON CONFLICT(key) needs a unique index on key.
  SQLite::Statement q(conn,
                      "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  q.bind(1, std::string(key));
  if (value) {
    q.bind(2, *value);
  } else {
    // bind with only an index binds NULL.
    q.bind(2);
  }
  q.exec();
}

}  // namespace tessary::db
