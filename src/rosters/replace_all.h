// Replacing every child row of one parent in a single transaction: the replace commands of
// roster rows, team settings, code-set rows and code-set subscriptions.
//
// The caller decodes every element first and holds the writer lock for the whole call, so
// no other statement runs between the delete and the commit. Inside "BEGIN DEFERRED" the
// parent's children are deleted, then one prepared insert is rebound and run per element in
// list order, then "COMMIT". The first failing statement ends the call: the transaction is
// rolled back when SQLite has not already ended it (a failing ROLLBACK is dropped) and the
// statement's own SQLite text is thrown. A failing COMMIT is handled the same way and throws
// the commit's text. Either way the parent keeps exactly the children it had. An empty list
// still runs the transaction and leaves the parent with no children.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace tessary::rosters {

// The two statements of one child table. Both take the parent id as parameter 1; the
// insert takes the element's values from parameter 2 on.
struct ChildTable {
  std::string delete_sql;
  std::string insert_sql;
};

// Binds element `index` to the insert from parameter 2 on; false skips the element.
using BindElement = std::function<bool(SQLite::Statement& insert, std::size_t index)>;

void replace_children(SQLite::Database& conn, const ChildTable& table, std::int64_t parent_id,
                      std::size_t count, const BindElement& bind);

}  // namespace tessary::rosters
