/*
 * Reads and replaces the ordered code-set lists of rosters and templates, each kept in its own
 * assignments table. Both lists share `ids`, a one-parameter query collecting the first column,
 * and `replace_list`. `replace_list` hands `replace_children` the table's delete and insert pair
 * and stores each id with its list index as sort_index.
 */
#include "rosters/subscriptions.h"

#include <string>

#include <SQLiteCpp/Statement.h>

#include "db/columns.h"
#include "rosters/replace_all.h"

namespace tessary::rosters {
namespace {

const ChildTable kRosterSets{
    "DELETE FROM roster_code_set_assignments WHERE roster_id = ?1",
    "INSERT INTO roster_code_set_assignments (roster_id, set_id, sort_index) "
    "VALUES (?1, ?2, ?3)"};

const ChildTable kTemplateSets{
    "DELETE FROM template_code_set_assignments WHERE template_id = ?1",
    "INSERT INTO template_code_set_assignments (template_id, set_id, sort_index) "
    "VALUES (?1, ?2, ?3)"};

// Binds `key` to ?1 and collects column 0 of every result row as an integer; no match gives an
// empty vector.
std::vector<std::int64_t> ids(SQLite::Database& conn, const std::string& sql, std::int64_t key) {
  SQLite::Statement q(conn, sql);
  q.bind(1, key);
  std::vector<std::int64_t> out;
  while (q.executeStep()) out.push_back(db::column_i64(q, 0));
  return out;
}

void replace_list(SQLite::Database& conn, const ChildTable& table, std::int64_t parent_id,
                  const std::vector<std::int64_t>& set_ids) {
  replace_children(conn, table, parent_id, set_ids.size(),
                   [&set_ids](SQLite::Statement& insert, std::size_t i) {
                     insert.bind(2, set_ids[i]);
                     // The position becomes sort_index, so {7, 3, 9} is stored as (7, 0), (3, 1),
                     // (9, 2) and reads back as 7, 3, 9 under ORDER BY sort_index.
                     insert.bind(3, static_cast<std::int64_t>(i));
                     return true;
                   });
}

}  // namespace

std::vector<std::int64_t> roster_code_set_ids(SQLite::Database& conn, std::int64_t roster_id) {
  // set_id only breaks ties in sort_index, which one replace never writes twice for the same list.
  return ids(conn,
             "SELECT set_id FROM roster_code_set_assignments WHERE roster_id = ?1 "
             "ORDER BY sort_index, set_id",
             roster_id);
}

std::vector<std::int64_t> template_code_set_ids(SQLite::Database& conn, std::int64_t template_id) {
  return ids(conn,
             "SELECT set_id FROM template_code_set_assignments WHERE template_id = ?1 "
             "ORDER BY sort_index, set_id",
             template_id);
}

void replace_roster_code_sets(SQLite::Database& conn, std::int64_t roster_id,
                              const std::vector<std::int64_t>& set_ids) {
  replace_list(conn, kRosterSets, roster_id, set_ids);
}

void replace_template_code_sets(SQLite::Database& conn, std::int64_t template_id,
                                const std::vector<std::int64_t>& set_ids) {
  replace_list(conn, kTemplateSets, template_id, set_ids);
}

std::vector<std::int64_t> templates_subscribed_to(SQLite::Database& conn, std::int64_t set_id) {
  return ids(conn,
             "SELECT template_id FROM template_code_set_assignments WHERE set_id = ?1 "
             "ORDER BY template_id",
             set_id);
}

}  // namespace tessary::rosters
