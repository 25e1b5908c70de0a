#include "db/kept_statement.h"

#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>

namespace tessary::db {

KeptStatement::KeptStatement(SQLite::Database& conn, std::string_view sql) {
  sqlite3* db = conn.getHandle();
  bool in_use = false;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr;
       s = sqlite3_next_stmt(db, s)) {
    const char* text = sqlite3_sql(s);
    if (text == nullptr || std::string_view(text) != sql) continue;
    if (sqlite3_stmt_busy(s) == 0) {
      stmt_ = s;
      return;
    }
    in_use = true;
  }
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              in_use ? 0 : SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw SQLite::Exception(db, rc);
  }
  // SQLite keeps the statement's text without what follows its end; a statement that
  // would not be found again by `sql` is not kept, so kept ones never pile up.
  const char* text = sqlite3_sql(stmt_);
  owned_ = in_use || text == nullptr || std::string_view(text) != sql;
}

KeptStatement::~KeptStatement() {
  if (owned_) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void finalize_statements(SQLite::Database& conn) {
  sqlite3* db = conn.getHandle();
  while (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(s);
}

}  // namespace tessary::db
