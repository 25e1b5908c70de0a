// Typed reads of a result column. A stored type other than the one asked for (NULL where a
// value is required included) is refused with the database layer's conversion error:
// "Invalid column type {Null|Integer|Real|Text|Blob} at index: {i}, name: {column}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <SQLiteCpp/Statement.h>

namespace tessary::db {

std::string column_text(const SQLite::Statement& q, int index);
std::optional<std::string> column_opt_text(const SQLite::Statement& q, int index);
std::int64_t column_i64(const SQLite::Statement& q, int index);
std::optional<std::int64_t> column_opt_i64(const SQLite::Statement& q, int index);

// Binds an optional value (NULL when empty) to parameter `index`.
void bind_opt(SQLite::Statement& q, int index, const std::optional<std::string>& v);
void bind_opt(SQLite::Statement& q, int index, const std::optional<std::int64_t>& v);

}  // namespace tessary::db
