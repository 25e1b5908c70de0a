#include "rosters/replace_all.h"

#include "db/transaction.h"

namespace tessary::rosters {

void replace_children(SQLite::Database& conn, const ChildTable& table, std::int64_t parent_id,
                      std::size_t count, const BindElement& bind) {
  // Declared first so that it outlives the statements: they are finalized before the
  // rollback that leaving early runs.
  db::DeferredTransaction tx(conn);
  {
    SQLite::Statement del(conn, table.delete_sql);
    del.bind(1, parent_id);
    del.exec();
  }
  SQLite::Statement insert(conn, table.insert_sql);
  for (std::size_t i = 0; i < count; ++i) {
    insert.reset();
    insert.clearBindings();
    insert.bind(1, parent_id);
    if (!bind(insert, i)) continue;
    insert.exec();
  }
  insert.reset();
  tx.commit();
}

}  // namespace tessary::rosters
