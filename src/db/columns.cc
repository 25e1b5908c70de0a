/*
 * Adds strict typed column reads on top of SQLiteCpp. Each reader checks the stored SQLite type
 * before converting, so no implicit conversion takes place; text "12" read as an integer is
 * refused. A mismatch throws Error in the format given in columns.h. bind_opt binds NULL for an
 * empty optional.
 */
#include "db/columns.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <SQLiteCpp/Column.h>

#include "core/error.h"

namespace tessary::db {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    // Any other type, SQLITE_BLOB included, is named Blob.
    default: return "Blob";
  }
}

[[noreturn]] void invalid(const SQLite::Column& col, int index) {
  throw_invalid_column(col.getType(), index, col.getName());
}

}  // namespace

void throw_invalid_column(int type, int index, const char* name) {
  throw Error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), index,
                          name != nullptr ? name : ""));
}

void throw_invalid_column(sqlite3_stmt* stmt, int index) {
  // Reads the type and name from the raw handle, for code that steps a sqlite3_stmt directly.
  throw_invalid_column(sqlite3_column_type(stmt, index), index, sqlite3_column_name(stmt, index));
}

std::optional<std::string> column_opt_text(const SQLite::Statement& q, int index) {
  const SQLite::Column col = q.getColumn(index);
  // Only the optional readers accept NULL; column_text and column_i64 throw on it.
  if (col.getType() == SQLITE_NULL) return std::nullopt;
  if (col.getType() != SQLITE_TEXT) invalid(col, index);
  return col.getString();
}

std::string column_text(const SQLite::Statement& q, int index) {
  const SQLite::Column col = q.getColumn(index);
  if (col.getType() != SQLITE_TEXT) invalid(col, index);
  return col.getString();
}

std::optional<std::int64_t> column_opt_i64(const SQLite::Statement& q, int index) {
  const SQLite::Column col = q.getColumn(index);
  if (col.getType() == SQLITE_NULL) return std::nullopt;
  // A REAL such as 3.0 is refused, not truncated.
  if (col.getType() != SQLITE_INTEGER) invalid(col, index);
  return col.getInt64();
}

std::int64_t column_i64(const SQLite::Statement& q, int index) {
  const SQLite::Column col = q.getColumn(index);
  if (col.getType() != SQLITE_INTEGER) invalid(col, index);
  return col.getInt64();
}

void bind_opt(SQLite::Statement& q, int index, const std::optional<std::string>& v) {
  if (v) {
    q.bind(index, *v);
  } else {
    // With no value given, SQLiteCpp binds NULL.
    q.bind(index);
  }
}

void bind_opt(SQLite::Statement& q, int index, const std::optional<std::int64_t>& v) {
  if (v) {
    q.bind(index, static_cast<std::int64_t>(*v));
  } else {
    q.bind(index);
  }
}

}  // namespace tessary::db
