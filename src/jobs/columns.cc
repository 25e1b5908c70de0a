/*
 * Reads numeric SQLite columns by their stored type: NULL gives empty or a refusal, INTEGER is
 * widened to double, REAL passes through, and any other type is refused through the database
 * layer's column error.
 */
#include "jobs/columns.h"

#include <sqlite3.h>

#include <SQLiteCpp/Column.h>

#include "db/columns.h"

namespace tessary::jobs {

bool column_flag(const SQLite::Statement& q, int index) {
  return db::column_i64(q, index) != 0;
}

std::optional<double> column_opt_real(const SQLite::Statement& q, int index) {
  const SQLite::Column col = q.getColumn(index);
  switch (col.getType()) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return static_cast<double>(col.getInt64());
    case SQLITE_FLOAT:
      return col.getDouble();
    default:
      db::throw_invalid_column(col.getType(), index, col.getName());
  }
}

double column_real(const SQLite::Statement& q, int index) {
  if (auto v = column_opt_real(q, index)) return *v;
  db::throw_invalid_column(SQLITE_NULL, index, q.getColumn(index).getName());
}

}  // namespace tessary::jobs
