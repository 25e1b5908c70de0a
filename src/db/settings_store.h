// The `settings` table: one text value (or NULL) per key.
//
// Every function runs one statement on the connection it is given; callers hold the
// writer lock for it. A value stored with a type other than text is refused with the
// type-mismatch error "Invalid column type {Integer|Real|Blob} at index: {i}, name: value".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

namespace tessary::db {

struct Setting {
  std::string key;
  std::optional<std::string> value;  // NULL when the row holds no value
};

// Every row, by key ascending in byte order.
std::vector<Setting> list_settings(SQLite::Database& conn);

// The value of `key`; empty when no row has that key or its value is NULL.
std::optional<std::string> get_setting(SQLite::Database& conn, std::string_view key);

// Inserts the row, or replaces the value of an existing key; an empty `value` stores NULL.
void set_setting(SQLite::Database& conn, std::string_view key,
                 const std::optional<std::string>& value);

}  // namespace tessary::db
