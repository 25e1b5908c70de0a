// Statements prepared once per connection and then kept by SQLite itself, for queries
// that a busy route runs on every request: a later use finds the statement again by its
// text among the connection's own statements, so nothing is stored beside the connection.
// A connection is used by one thread at a time (DbPool's locks), which is all this needs.
// DbPool finalizes what is kept before it closes a connection.
#pragma once

#include <string_view>

#include <SQLiteCpp/Database.h>

struct sqlite3_stmt;

namespace tessary::db {

class KeptStatement {
 public:
  // The connection's kept statement for `sql`, prepared now when there is none (or when
  // it is already in use further up the stack). Throws SQLite::Exception.
  KeptStatement(SQLite::Database& conn, std::string_view sql);
  // Resets the statement and clears its bindings, so that it holds neither a read
  // transaction nor a pointer into the caller's data while it waits for the next use.
  ~KeptStatement();
  KeptStatement(const KeptStatement&) = delete;
  KeptStatement& operator=(const KeptStatement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = false;  // a one-off statement, finalized instead of kept
};

// Finalizes every statement still open on the connection; for use just before it closes.
void finalize_statements(SQLite::Database& conn);

}  // namespace tessary::db
