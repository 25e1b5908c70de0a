#include "db/settings_store.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>

#include "core/error.h"

namespace tessary::db {
namespace {

// The text of a nullable text column; any other stored type is an error.
std::optional<std::string> text_column(const SQLite::Statement& q, int index) {
  const SQLite::Column col = q.getColumn(index);
  switch (col.getType()) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_TEXT:
      return col.getString();
    case SQLITE_INTEGER:
      throw Error(
          fmt::format("Invalid column type Integer at index: {}, name: {}", index, col.getName()));
    case SQLITE_FLOAT:
      throw Error(
          fmt::format("Invalid column type Real at index: {}, name: {}", index, col.getName()));
    default:
      throw Error(
          fmt::format("Invalid column type Blob at index: {}, name: {}", index, col.getName()));
  }
}

}  // namespace

std::vector<Setting> list_settings(SQLite::Database& conn) {
  SQLite::Statement q(conn, "SELECT key, value FROM settings ORDER BY key");
  std::vector<Setting> out;
  while (q.executeStep()) {
    auto key = text_column(q, 0);
    out.push_back(Setting{key.value_or(""), text_column(q, 1)});
  }
  return out;
}

std::optional<std::string> get_setting(SQLite::Database& conn, std::string_view key) {
  SQLite::Statement q(conn, "SELECT value FROM settings WHERE key = ?1");
  q.bind(1, std::string(key));
  if (!q.executeStep()) return std::nullopt;
  return text_column(q, 0);
}

void set_setting(SQLite::Database& conn, std::string_view key,
                 const std::optional<std::string>& value) {
  SQLite::Statement q(conn,
                      "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  q.bind(1, std::string(key));
  if (value) {
    q.bind(2, *value);
  } else {
    q.bind(2);
  }
  q.exec();
}

}  // namespace tessary::db
