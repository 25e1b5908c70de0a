// One explicit transaction on a connection the caller holds (BEGIN DEFERRED … COMMIT),
// rolled back when its owner leaves without committing.
//
// SQLite ends a transaction by itself after some failures (a failed COMMIT, disk full, I/O
// errors, out of memory, a trigger's RAISE(ROLLBACK)). `open()` asks the connection whether
// the transaction is still there, and the rollback is issued only then, so such a failure
// is never followed by a second error from a ROLLBACK with no transaction.
#pragma once

#include <SQLiteCpp/Database.h>

namespace tessary::db {

class DeferredTransaction {
 public:
  // Runs BEGIN DEFERRED; throws SQLite::Exception when it fails.
  explicit DeferredTransaction(SQLite::Database& conn);
  // Rolls back when not committed and still open; a failing ROLLBACK is dropped.
  ~DeferredTransaction();
  DeferredTransaction(const DeferredTransaction&) = delete;
  DeferredTransaction& operator=(const DeferredTransaction&) = delete;

  // Runs COMMIT; throws SQLite::Exception when it fails (the destructor then rolls back
  // what is still open).
  void commit();

  // Whether the connection is still inside a transaction.
  bool open() const;

 private:
  SQLite::Database& conn_;
  bool committed_ = false;
};

}  // namespace tessary::db
