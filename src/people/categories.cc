/*
 * Stores and reads an organization's categories and the subcategories under each, with per-row
 * subject counts for listings, and converts them to and from the ipc layer's JSON. The row readers
 * take columns by position, so every SELECT that feeds them must list columns in the same order.
 * Create and update write first and then read the row back through get_category or
 * get_subcategory, returning the stored row with its timestamps and sort_order; a missing row
 * throws. The two subcategory listings differ only in their SQL and share one reader. Deletes go
 * through one helper that binds the id to ?1.
 */
#include "people/categories.h"

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>

#include "core/error.h"
#include "db/columns.h"
#include "people/json_fields.h"

namespace tessary::people {
namespace {

// Indexes 0..6 follow the SELECT in get_category. list_categories reads its rows itself, because
// its column 5 is subject_count, not created_at.
Category read_category(const SQLite::Statement& q) {
  Category c;
  c.id = db::column_i64(q, 0);
  c.organization_id = db::column_i64(q, 1);
  c.name = db::column_text(q, 2);
  c.description = db::column_opt_text(q, 3);
  c.sort_order = db::column_i64(q, 4);
  c.created_at = db::column_text(q, 5);
  c.updated_at = db::column_text(q, 6);
  return c;
}

// Indexes 0..7 follow the SELECT in get_subcategory. Moving a column there shifts every field read
// here.
Subcategory read_subcategory(const SQLite::Statement& q) {
  Subcategory s;
  s.id = db::column_i64(q, 0);
  s.category_id = db::column_i64(q, 1);
  s.name = db::column_text(q, 2);
  s.display_name = db::column_opt_text(q, 3);
  s.description = db::column_opt_text(q, 4);
  s.sort_order = db::column_i64(q, 5);
  s.created_at = db::column_text(q, 6);
  s.updated_at = db::column_text(q, 7);
  return s;
}

// Rows of "id, category_id, name, display_name, sort_order, count" with ?1 bound to `id`.
std::vector<SubcategoryWithCount> read_subcategory_counts(SQLite::Database& conn, const char* sql,
                                                          std::int64_t id) {
  // The caller's sql must take a single ?1 and return the six columns in the order named above.
  // Both listing queries do, and they differ only in their WHERE and JOIN.
  SQLite::Statement q(conn, sql);
  q.bind(1, id);
  std::vector<SubcategoryWithCount> out;
  while (q.executeStep()) {
    SubcategoryWithCount s;
    s.id = db::column_i64(q, 0);
    s.category_id = db::column_i64(q, 1);
    s.name = db::column_text(q, 2);
    s.display_name = db::column_opt_text(q, 3);
    s.sort_order = db::column_i64(q, 4);
    s.subject_count = db::column_i64(q, 5);
    out.push_back(std::move(s));
  }
  return out;
}

// Binds only ?1, so sql must have no other parameter. An id that matches nothing deletes nothing
// and does not throw.
void delete_by_id(SQLite::Database& conn, const char* sql, std::int64_t id) {
  SQLite::Statement q(conn, sql);
  q.bind(1, id);
  q.exec();
}

}  // namespace

std::optional<Category> get_category(SQLite::Database& conn, std::int64_t id) {
  SQLite::Statement q(conn,
                      "SELECT id, organization_id, name, description, sort_order, created_at, "
                      "updated_at FROM categories WHERE id = ?1");
  q.bind(1, id);
  // An unknown id gives nullopt. The reader then consumes the current row.
  if (!q.executeStep()) return std::nullopt;
  return read_category(q);
}

std::optional<Subcategory> get_subcategory(SQLite::Database& conn, std::int64_t id) {
  SQLite::Statement q(conn,
                      "SELECT id, category_id, name, display_name, description, sort_order, "
                      "created_at, updated_at FROM subcategories WHERE id = ?1");
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return read_subcategory(q);
}

std::vector<CategoryWithCount> list_categories(SQLite::Database& conn,
                                               std::int64_t organization_id) {
  // The count is a subquery run once per category row, so a category with no subjects gets 0. Rows
  // sort by sort_order, then name without case. For example, (0, "beta"), (0, "Alpha"), (1,
  // "aardvark") come out as Alpha, beta, aardvark.
  SQLite::Statement q(conn,
                      "SELECT c.id, c.organization_id, c.name, c.description, c.sort_order, "
                      "(SELECT COUNT(*) FROM subjects s WHERE s.category_id = c.id) AS "
                      "subject_count FROM categories c WHERE c.organization_id = ?1 ORDER BY "
                      "c.sort_order, c.name COLLATE NOCASE");
  q.bind(1, organization_id);
  std::vector<CategoryWithCount> out;
  while (q.executeStep()) {
    CategoryWithCount c;
    c.id = db::column_i64(q, 0);
    c.organization_id = db::column_i64(q, 1);
    c.name = db::column_text(q, 2);
    c.description = db::column_opt_text(q, 3);
    c.sort_order = db::column_i64(q, 4);
    c.subject_count = db::column_i64(q, 5);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<SubcategoryWithCount> list_subcategories(SQLite::Database& conn,
                                                     std::int64_t category_id) {
  // Counts subjects by subcategory_id, not by category, so a subject with only a category is not
  // counted here.
  return read_subcategory_counts(
      conn,
      "SELECT s.id, s.category_id, s.name, s.display_name, s.sort_order, (SELECT COUNT(*) FROM "
      "subjects sj WHERE sj.subcategory_id = s.id) FROM subcategories s WHERE s.category_id = ?1 "
      "ORDER BY s.sort_order, s.name COLLATE NOCASE",
      category_id);
}

std::vector<SubcategoryWithCount> list_subcategories_by_org(SQLite::Database& conn,
                                                            std::int64_t organization_id) {
  // The JOIN through categories is only there to filter by organization. Subcategories of
  // different categories share one ordering by sort_order and name; they are not grouped per
  // category.
  return read_subcategory_counts(
      conn,
      "SELECT s.id, s.category_id, s.name, s.display_name, s.sort_order, (SELECT COUNT(*) FROM "
      "subjects sj WHERE sj.subcategory_id = s.id) FROM subcategories s JOIN categories c ON "
      "c.id = s.category_id WHERE c.organization_id = ?1 ORDER BY s.sort_order, s.name COLLATE "
      "NOCASE",
      organization_id);
}

Category create_category(SQLite::Database& conn, const NewCategory& in) {
  // sort_order, created_at and updated_at are not set here. The values returned are whatever the
  // database stored, read back below.
  SQLite::Statement q(
      conn, "INSERT INTO categories (organization_id, name, description) VALUES (?1, ?2, ?3)");
  q.bind(1, in.organization_id);
  q.bind(2, in.name);
  db::bind_opt(q, 3, in.description);
  q.exec();
  // The id of this insert on this connection, read before any other statement runs.
  const std::int64_t id = conn.getLastInsertRowid();
  auto row = get_category(conn, id);
  if (!row) throw Error(fmt::format("category {} not found after insert", id));
  return *row;
}

Category update_category(SQLite::Database& conn, const UpdateCategory& in) {
  // Only name and description change. organization_id and sort_order are left as stored, and
  // updated_at is set to the database's CURRENT_TIMESTAMP.
  SQLite::Statement q(conn,
                      "UPDATE categories SET name = ?1, description = ?2, updated_at = "
                      "CURRENT_TIMESTAMP WHERE id = ?3");
  q.bind(1, in.name);
  db::bind_opt(q, 2, in.description);
  q.bind(3, in.id);
  q.exec();
  // An id that matches no row leaves the UPDATE without effect, and this read-back throws "not
  // found after update".
  auto row = get_category(conn, in.id);
  if (!row) throw Error(fmt::format("category {} not found after update", in.id));
  return *row;
}

void delete_category(SQLite::Database& conn, std::int64_t id) {
  delete_by_id(conn, "DELETE FROM categories WHERE id = ?1", id);
}

Subcategory create_subcategory(SQLite::Database& conn, const NewSubcategory& in) {
  // The two optional columns go through bind_opt. sort_order and the timestamps come from the
  // database, as with categories.
  SQLite::Statement q(conn,
                      "INSERT INTO subcategories (category_id, name, display_name, description) "
                      "VALUES (?1, ?2, ?3, ?4)");
  q.bind(1, in.category_id);
  q.bind(2, in.name);
  db::bind_opt(q, 3, in.display_name);
  db::bind_opt(q, 4, in.description);
  q.exec();
  const std::int64_t id = conn.getLastInsertRowid();
  auto row = get_subcategory(conn, id);
  if (!row) throw Error(fmt::format("subcategory {} not found after insert", id));
  return *row;
}

Subcategory update_subcategory(SQLite::Database& conn, const UpdateSubcategory& in) {
  // Replaces name, display_name and description together, so a caller that means to keep a value
  // must send it again.
  SQLite::Statement q(conn,
                      "UPDATE subcategories SET name = ?1, display_name = ?2, description = ?3, "
                      "updated_at = CURRENT_TIMESTAMP WHERE id = ?4");
  q.bind(1, in.name);
  db::bind_opt(q, 2, in.display_name);
  db::bind_opt(q, 3, in.description);
  q.bind(4, in.id);
  q.exec();
  auto row = get_subcategory(conn, in.id);
  if (!row) throw Error(fmt::format("subcategory {} not found after update", in.id));
  return *row;
}

void delete_subcategory(SQLite::Database& conn, std::int64_t id) {
  delete_by_id(conn, "DELETE FROM subcategories WHERE id = ?1", id);
}

ipc::Json to_json(const Category& c) {
  return ipc::Json{{"id", c.id},
                   {"organization_id", c.organization_id},
                   {"name", c.name},
                   {"description", or_null(c.description)},
                   {"sort_order", c.sort_order},
                   {"created_at", c.created_at},
                   {"updated_at", c.updated_at}};
}

// Has no timestamps, because the listing query does not select them.
ipc::Json to_json(const CategoryWithCount& c) {
  return ipc::Json{{"id", c.id},
                   {"organization_id", c.organization_id},
                   {"name", c.name},
                   {"description", or_null(c.description)},
                   {"sort_order", c.sort_order},
                   {"subject_count", c.subject_count}};
}

ipc::Json to_json(const Subcategory& s) {
  return ipc::Json{{"id", s.id},
                   {"category_id", s.category_id},
                   {"name", s.name},
                   {"display_name", or_null(s.display_name)},
                   {"description", or_null(s.description)},
                   {"sort_order", s.sort_order},
                   {"created_at", s.created_at},
                   {"updated_at", s.updated_at}};
}

// Has neither description nor timestamps, matching the six columns that read_subcategory_counts
// reads.
ipc::Json to_json(const SubcategoryWithCount& s) {
  return ipc::Json{{"id", s.id},
                   {"category_id", s.category_id},
                   {"name", s.name},
                   {"display_name", or_null(s.display_name)},
                   {"sort_order", s.sort_order},
                   {"subject_count", s.subject_count}};
}

}  // namespace tessary::people

namespace tessary::ipc {

people::NewCategory Decoder<people::NewCategory>::decode(const Json& v) {
  people::NewCategory c;
  // The 3 equals the number of field calls below. The same holds for each decoder in this block.
  RecordReader r(v, "NewCategory", 3);
  r.field("organization_id", c.organization_id);
  r.field("name", c.name);
  r.field("description", c.description);
  r.finish();
  return c;
}

people::UpdateCategory Decoder<people::UpdateCategory>::decode(const Json& v) {
  people::UpdateCategory c;
  RecordReader r(v, "UpdateCategory", 3);
  r.field("id", c.id);
  r.field("name", c.name);
  r.field("description", c.description);
  r.finish();
  return c;
}

people::NewSubcategory Decoder<people::NewSubcategory>::decode(const Json& v) {
  people::NewSubcategory s;
  // The 4 equals the number of field calls below, as in UpdateSubcategory.
  RecordReader r(v, "NewSubcategory", 4);
  r.field("category_id", s.category_id);
  r.field("name", s.name);
  r.field("display_name", s.display_name);
  r.field("description", s.description);
  r.finish();
  return s;
}

people::UpdateSubcategory Decoder<people::UpdateSubcategory>::decode(const Json& v) {
  people::UpdateSubcategory s;
  RecordReader r(v, "UpdateSubcategory", 4);
  r.field("id", s.id);
  r.field("name", s.name);
  r.field("display_name", s.display_name);
  r.field("description", s.description);
  r.finish();
  return s;
}

}  // namespace tessary::ipc
