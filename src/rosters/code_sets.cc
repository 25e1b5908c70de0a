/*
 * Stores and reads roster code sets and their rows in SQLite, and converts them to and from IPC
 * JSON. Set queries share kSelectSet and read_set, which depend on one column order. Row
 * replacement goes through replace_children with a binder that fills parameters 2 to 8 for each
 * row and skips blank codes. The Decoder specialisations read the JSON records, giving defaults to
 * source and sort_index on creation, and trim names and codes after reading.
 */
#include "rosters/code_sets.h"

#include <SQLiteCpp/Statement.h>

#include "core/utf8.h"
#include "db/columns.h"
#include "rosters/replace_all.h"

namespace tessary::rosters {
namespace {

// The set's columns by position, its row count last.
constexpr std::string_view kSelectSet =
    "SELECT s.id, s.name, s.column_count, s.description, s.source, s.source_file, "
    "s.sort_index, s.created_at, s.updated_at, "
    "(SELECT COUNT(*) FROM roster_code_set_rows r WHERE r.set_id = s.id) AS row_count "
    "FROM roster_code_sets s";

// Statement pair for replace_children: the delete clears the set's rows, and in the insert ?1 is
// the set id, which the binder below never binds, while the binder supplies ?2 to ?8.
const ChildTable kCodeSetRowTable{
    "DELETE FROM roster_code_set_rows WHERE set_id = ?1",
    "INSERT INTO roster_code_set_rows (set_id, code, col_b, col_c, col_d, col_e, col_f, "
    "sort_index) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"};

// An absent optional becomes JSON null; an empty string stays an empty string.
ipc::Json nullable(const std::optional<std::string>& v) {
  return v ? ipc::Json(*v) : ipc::Json(nullptr);
}

// Reads by position, so the indexes must follow kSelectSet's column list, with row_count at 9.
CodeSet read_set(const SQLite::Statement& q) {
  CodeSet s;
  CodeSetFields& f = s.fields;
  s.id = db::column_i64(q, 0);
  f.name = db::column_text(q, 1);
  f.column_count = db::column_i64(q, 2);
  f.description = db::column_opt_text(q, 3);
  s.source = db::column_text(q, 4);
  f.source_file = db::column_opt_text(q, 5);
  f.sort_index = db::column_i64(q, 6);
  s.created_at = db::column_text(q, 7);
  s.updated_at = db::column_text(q, 8);
  s.row_count = db::column_i64(q, 9);
  return s;
}

}  // namespace

std::vector<CodeSet> list_code_sets(SQLite::Database& conn) {
  // NOCASE folds only ASCII letters, so names differing in other letters' case sort by their
  // bytes.
  SQLite::Statement q(conn,
                      std::string(kSelectSet) + " ORDER BY s.sort_index, s.name COLLATE NOCASE");
  std::vector<CodeSet> out;
  while (q.executeStep()) out.push_back(read_set(q));
  return out;
}

std::optional<CodeSet> get_code_set(SQLite::Database& conn, std::int64_t id) {
  SQLite::Statement q(conn, std::string(kSelectSet) + " WHERE s.id = ?1");
  q.bind(1, id);
  // An id with no row gives nothing rather than an error.
  if (!q.executeStep()) return std::nullopt;
  return read_set(q);
}

std::int64_t create_code_set(SQLite::Database& conn, const NewCodeSet& in) {
  SQLite::Statement q(conn,
                      "INSERT INTO roster_code_sets (name, column_count, description, source, "
                      "source_file, sort_index) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  const CodeSetFields& f = in.fields;
  q.bind(1, f.name);
  q.bind(2, f.column_count);
  db::bind_opt(q, 3, f.description);
  q.bind(4, in.source);
  db::bind_opt(q, 5, f.source_file);
  q.bind(6, f.sort_index);
  q.exec();
  // Reads the connection's last inserted rowid, so it names this set only when nothing else
  // inserts on the connection between exec and this call.
  return conn.getLastInsertRowid();
}

// source and created_at are not in the statement and keep their values; an id matching no row
// changes nothing and reports nothing.
void update_code_set(SQLite::Database& conn, const UpdateCodeSet& in) {
  SQLite::Statement q(conn,
                      "UPDATE roster_code_sets SET name = ?1, column_count = ?2, description = ?3, "
                      "source_file = ?4, sort_index = ?5, updated_at = CURRENT_TIMESTAMP "
                      "WHERE id = ?6");
  const CodeSetFields& f = in.fields;
  q.bind(1, f.name);
  q.bind(2, f.column_count);
  db::bind_opt(q, 3, f.description);
  db::bind_opt(q, 4, f.source_file);
  q.bind(5, f.sort_index);
  q.bind(6, in.id);
  q.exec();
}

void delete_code_set(SQLite::Database& conn, std::int64_t id) {
  SQLite::Statement q(conn, "DELETE FROM roster_code_sets WHERE id = ?1");
  q.bind(1, id);
  q.exec();
}

std::vector<CodeSetRow> list_code_set_rows(SQLite::Database& conn, std::int64_t set_id) {
  SQLite::Statement q(conn,
                      "SELECT id, set_id, code, col_b, col_c, col_d, col_e, col_f, sort_index "
                      "FROM roster_code_set_rows WHERE set_id = ?1 "
                      "ORDER BY sort_index, code COLLATE NOCASE");
  q.bind(1, set_id);
  std::vector<CodeSetRow> out;
  while (q.executeStep()) {
    CodeSetRow r;
    r.id = db::column_i64(q, 0);
    r.set_id = db::column_i64(q, 1);
    r.row.code = db::column_text(q, 2);
    r.row.col_b = db::column_opt_text(q, 3);
    r.row.col_c = db::column_opt_text(q, 4);
    r.row.col_d = db::column_opt_text(q, 5);
    r.row.col_e = db::column_opt_text(q, 6);
    r.row.col_f = db::column_opt_text(q, 7);
    r.row.sort_index = db::column_i64(q, 8);
    out.push_back(std::move(r));
  }
  return out;
}

// The binder returns false for an empty code, and replace_children then skips that row.
void replace_code_set_rows(SQLite::Database& conn, std::int64_t set_id,
                           const std::vector<NewCodeSetRow>& rows) {
  replace_children(conn, kCodeSetRowTable, set_id, rows.size(),
                   [&rows](SQLite::Statement& q, std::size_t i) {
                     const NewCodeSetRow& r = rows[i];
                     // Codes arrive trimmed by the decoder, so a code of only white space is empty
                     // here and skipped.
                     if (r.code.empty()) return false;
                     q.bind(2, r.code);
                     db::bind_opt(q, 3, r.col_b);
                     db::bind_opt(q, 4, r.col_c);
                     db::bind_opt(q, 5, r.col_d);
                     db::bind_opt(q, 6, r.col_e);
                     db::bind_opt(q, 7, r.col_f);
                     q.bind(8, r.sort_index);
                     return true;
                   });
}

// The ten keys follow kSelectSet's columns; optional text becomes null through nullable.
ipc::Json to_json(const CodeSet& s) {
  const CodeSetFields& f = s.fields;
  return {{"id", s.id},
          {"name", f.name},
          {"column_count", f.column_count},
          {"description", nullable(f.description)},
          {"source", s.source},
          {"source_file", nullable(f.source_file)},
          {"sort_index", f.sort_index},
          {"created_at", s.created_at},
          {"updated_at", s.updated_at},
          {"row_count", s.row_count}};
}

ipc::Json to_json(const CodeSetRow& r) {
  return {{"id", r.id},
          {"set_id", r.set_id},
          {"code", r.row.code},
          {"col_b", nullable(r.row.col_b)},
          {"col_c", nullable(r.row.col_c)},
          {"col_d", nullable(r.row.col_d)},
          {"col_e", nullable(r.row.col_e)},
          {"col_f", nullable(r.row.col_f)},
          {"sort_index", r.row.sort_index}};
}

}  // namespace tessary::rosters

namespace tessary::ipc {

rosters::NewCodeSet Decoder<rosters::NewCodeSet>::decode(const Json& v) {
  rosters::NewCodeSet in;
  rosters::CodeSetFields& f = in.fields;
  // The count given matches the six fields read below; finish closes the reading after the last
  // one.
  RecordReader r(v, "NewCodeSet", 6);
  r.field("name", f.name);
  r.field("column_count", f.column_count);
  r.field("description", f.description);
  // source defaults to "local" and sort_index to 0 when absent; the other fields follow
  // RecordReader's own rules for missing keys.
  r.field_or("source", in.source, "local");
  r.field("source_file", f.source_file);
  r.field_or("sort_index", f.sort_index, 0);
  r.finish();
  // Trimmed after reading, so a name of only white space becomes empty and is not rejected here.
  f.name = std::string(utf8::trim(f.name));
  return in;
}

rosters::UpdateCodeSet Decoder<rosters::UpdateCodeSet>::decode(const Json& v) {
  rosters::UpdateCodeSet in;
  rosters::CodeSetFields& f = in.fields;
  RecordReader r(v, "UpdateCodeSet", 6);
  r.field("id", in.id);
  r.field("name", f.name);
  r.field("column_count", f.column_count);
  r.field("description", f.description);
  r.field("source_file", f.source_file);
  // Unlike creation, an update has no defaults and reads no source.
  r.field("sort_index", f.sort_index);
  r.finish();
  f.name = std::string(utf8::trim(f.name));
  return in;
}

rosters::NewCodeSetRow Decoder<rosters::NewCodeSetRow>::decode(const Json& v) {
  rosters::NewCodeSetRow in;
  RecordReader r(v, "NewCodeSetRow", 7);
  r.field("code", in.code);
  r.field("col_b", in.col_b);
  r.field("col_c", in.col_c);
  r.field("col_d", in.col_d);
  r.field("col_e", in.col_e);
  r.field("col_f", in.col_f);
  r.field("sort_index", in.sort_index);
  r.finish();
  // A code that is empty after trimming is kept here and dropped later by replace_code_set_rows.
  in.code = std::string(utf8::trim(in.code));
  return in;
}

}  // namespace tessary::ipc
