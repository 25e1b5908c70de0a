/*
 * Tracks one deferred transaction; the rollback in the destructor is skipped when the transaction
 * was committed or is already gone.
 */
#include "db/transaction.h"

#include <sqlite3.h>

namespace tessary::db {

DeferredTransaction::DeferredTransaction(SQLite::Database& conn) : conn_(conn) {
  conn_.exec("BEGIN DEFERRED");
}

DeferredTransaction::~DeferredTransaction() {
  if (committed_ || !open()) return;
  conn_.tryExec("ROLLBACK");
}

void DeferredTransaction::commit() {
  conn_.exec("COMMIT");
  committed_ = true;
}

bool DeferredTransaction::open() const {
  // SQLite's autocommit flag is 0 exactly while a transaction is open.
  return sqlite3_get_autocommit(conn_.getHandle()) == 0;
}

}  // namespace tessary::db
