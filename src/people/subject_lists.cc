/*
 * Lists and counts subjects scoped by category, subcategory or organization. The three list
 * functions hand a WHERE text to list_subjects_where, which binds the given id to ?1 and orders by
 * display name; the count and the Person ID prefix search run their own statements.
 */
#include "people/subject_lists.h"

#include <SQLiteCpp/Statement.h>

#include "db/columns.h"

namespace tessary::people {

std::vector<Subject> list_subjects_by_category(SQLite::Database& conn, std::int64_t category_id) {
  return list_subjects_where(conn, "category_id = ?1", category_id);
}

std::vector<Subject> list_subjects_by_subcategory(SQLite::Database& conn,
                                                  std::int64_t subcategory_id) {
  return list_subjects_where(conn, "subcategory_id = ?1", subcategory_id);
}

std::vector<Subject> list_uncategorized_subjects(SQLite::Database& conn,
                                                 std::int64_t organization_id) {
  return list_subjects_where(conn, "organization_id = ?1 AND category_id IS NULL", organization_id);
}

std::int64_t count_uncategorized_subjects(SQLite::Database& conn, std::int64_t organization_id) {
  SQLite::Statement q(
      conn, "SELECT COUNT(*) FROM subjects WHERE organization_id = ?1 AND category_id IS NULL");
  q.bind(1, organization_id);
  // COUNT(*) always yields exactly one row, so the step's result needs no check, and no matching
  // subject reads as 0.
  q.executeStep();
  return db::column_i64(q, 0);
}

std::vector<std::string> external_ids_with_prefix(SQLite::Database& conn,
                                                  std::int64_t organization_id,
                                                  const std::string& prefix) {
  // Example: prefix "A1" binds "A1%", which matches "A10" and "a1-x" but not "XA1".
  SQLite::Statement q(conn,
                      "SELECT external_id FROM subjects WHERE organization_id = ?1 AND "
                      "external_id LIKE ?2 ORDER BY external_id");
  q.bind(1, organization_id);
  // The prefix is bound, never spliced into the SQL; its "%" and "_" stay wildcards.
  q.bind(2, prefix + "%");
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(db::column_text(q, 0));
  return out;
}

}  // namespace tessary::people
