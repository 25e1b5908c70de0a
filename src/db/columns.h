// Typed reads of a result column. A stored type other than the one asked for (NULL where a
// value is required included) is refused with the database layer's conversion error:
// "Invalid column type {Null|Integer|Real|Text|Blob} at index: {i}, name: {column}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <SQLiteCpp/Statement.h>

struct sqlite3_stmt;

namespace tessary::db {

// The conversion error above for column `index` of a raw statement handle, or for a
// value of SQLite type `type` (SQLITE_NULL…) that was read from such a column earlier.
[[noreturn]] void throw_invalid_column(sqlite3_stmt* stmt, int index);
[[noreturn]] void throw_invalid_column(int type, int index, const char* name);

std::string column_text(const SQLite::Statement& q, int index);
std::optional<std::string> column_opt_text(const SQLite::Statement& q, int index);
std::int64_t column_i64(const SQLite::Statement& q, int index);
std::optional<std::int64_t> column_opt_i64(const SQLite::Statement& q, int index);

// Binds an optional value (NULL when empty) to parameter `index`.
void bind_opt(SQLite::Statement& q, int index, const std::optional<std::string>& v);
void bind_opt(SQLite::Statement& q, int index, const std::optional<std::int64_t>& v);

}  // namespace tessary::db
