/*
 * Stores and reads subject rows. Every whole-subject read goes through kSubjectColumns and
 * read_subject, with list_subjects_where formatting a caller's WHERE text into the query and
 * binding its one id to ?1. Create and update bind each field, turning an empty jersey number into
 * NULL via stored_jersey, then read the row back with get_subject and throw Error if it is gone.
 * Deletes remove job assignments before the subject inside one transaction, the bulk form reusing
 * two prepared statements across its ids.
 */
#include "people/subjects.h"

#include <fmt/format.h>

#include "core/error.h"
#include "db/columns.h"
#include "db/transaction.h"
#include "people/json_fields.h"

namespace tessary::people {
namespace {

// An empty jersey number means none; anything else, a lone blank included, is kept.
std::optional<std::string> stored_jersey(const std::optional<std::string>& v) {
  // Example: "" gives nullopt and is stored as NULL, " " stays " ", and an absent value stays
  // absent.
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Shared by delete_subject and delete_subjects so both remove assignments and the subject with the
// same SQL.
constexpr const char* kDeleteAssignments = "DELETE FROM job_assignments WHERE subject_id = ?1";
constexpr const char* kDeleteSubject = "DELETE FROM subjects WHERE id = ?1";

}  // namespace

Subject read_subject(const SQLite::Statement& q) {
  Subject s;
  s.id = db::column_i64(q, 0);
  s.external_id = db::column_text(q, 1);
  s.display_name = db::column_text(q, 2);
  s.organization_id = db::column_i64(q, 3);
  s.grade_or_year = db::column_opt_text(q, 4);
  s.team_or_group = db::column_opt_text(q, 5);
  s.is_staff = db::column_i64(q, 6) != 0;
  s.notes = db::column_opt_text(q, 7);
  s.category_id = db::column_opt_i64(q, 8);
  s.subcategory_id = db::column_opt_i64(q, 9);
  s.thumbnail_path = db::column_opt_text(q, 10);
  s.jersey_number = db::column_opt_text(q, 11);
  s.created_at = db::column_text(q, 12);
  s.updated_at = db::column_text(q, 13);
  return s;
}

std::vector<Subject> list_subjects_where(SQLite::Database& conn, std::string_view where,
                                         std::int64_t id) {
  // The WHERE text is formatted into the SQL and only ?1 is bound, so each where text passed in
  // this code refers to ?1 and to no other parameter.
  SQLite::Statement q(conn,
                      fmt::format("SELECT {} FROM subjects WHERE {} ORDER BY display_name COLLATE "
                                  "NOCASE",
                                  kSubjectColumns, where));
  q.bind(1, id);
  std::vector<Subject> out;
  while (q.executeStep()) out.push_back(read_subject(q));
  return out;
}

std::optional<Subject> get_subject(SQLite::Database& conn, std::int64_t id) {
  SQLite::Statement q(conn, fmt::format("SELECT {} FROM subjects WHERE id = ?1", kSubjectColumns));
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return read_subject(q);
}

std::vector<Subject> list_subjects_by_org(SQLite::Database& conn, std::int64_t organization_id) {
  return list_subjects_where(conn, "organization_id = ?1", organization_id);
}

std::int64_t count_subjects(SQLite::Database& conn) {
  SQLite::Statement q(conn, "SELECT COUNT(*) FROM subjects");
  q.executeStep();
  return db::column_i64(q, 0);
}

Subject create_subject(SQLite::Database& conn, const NewSubject& in) {
  SQLite::Statement q(conn,
                      "INSERT INTO subjects (external_id, display_name, organization_id, "
                      "grade_or_year, team_or_group, is_staff, notes, category_id, subcategory_id, "
                      "jersey_number) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  q.bind(1, in.external_id);
  q.bind(2, in.display_name);
  q.bind(3, in.organization_id);
  db::bind_opt(q, 4, in.grade_or_year);
  db::bind_opt(q, 5, in.team_or_group);
  q.bind(6, in.is_staff ? 1 : 0);
  db::bind_opt(q, 7, in.notes);
  db::bind_opt(q, 8, in.category_id);
  db::bind_opt(q, 9, in.subcategory_id);
  // stored_jersey runs before binding, so an empty string from the caller lands as NULL rather
  // than as "".
  db::bind_opt(q, 10, stored_jersey(in.jersey_number));
  q.exec();
  const std::int64_t id = conn.getLastInsertRowid();
  // The read-back supplies the fields the INSERT does not set, thumbnail_path, created_at and
  // updated_at among them.
  auto row = get_subject(conn, id);
  if (!row) throw Error(fmt::format("Subject {} not found after insert", id));
  return *row;
}

Subject update_subject(SQLite::Database& conn, const UpdateSubject& in) {
  // organization_id, thumbnail_path and created_at are not in the SET list, so they keep their
  // stored values; updated_at takes the database clock.
  SQLite::Statement q(
      conn,
      "UPDATE subjects SET external_id = ?1, display_name = ?2, grade_or_year = ?3, "
      "team_or_group = ?4, is_staff = ?5, notes = ?6, category_id = ?7, "
      "subcategory_id = ?8, jersey_number = ?9, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ?10");
  q.bind(1, in.external_id);
  q.bind(2, in.display_name);
  db::bind_opt(q, 3, in.grade_or_year);
  db::bind_opt(q, 4, in.team_or_group);
  q.bind(5, in.is_staff ? 1 : 0);
  db::bind_opt(q, 6, in.notes);
  db::bind_opt(q, 7, in.category_id);
  db::bind_opt(q, 8, in.subcategory_id);
  db::bind_opt(q, 9, stored_jersey(in.jersey_number));
  q.bind(10, in.id);
  q.exec();
  // An unknown id changes no row, and this read-back then throws "Subject {id} not found after
  // update".
  auto row = get_subject(conn, in.id);
  if (!row) throw Error(fmt::format("Subject {} not found after update", in.id));
  return *row;
}

void delete_subject(SQLite::Database& conn, std::int64_t id) {
  db::DeferredTransaction tx(conn);
  // Assignments are deleted before the subject, inside the same transaction, so the subject delete
  // never meets one that still names it.
  SQLite::Statement assignments(conn, kDeleteAssignments);
  assignments.bind(1, id);
  assignments.exec();
  SQLite::Statement subject(conn, kDeleteSubject);
  subject.bind(1, id);
  subject.exec();
  tx.commit();
}

std::int64_t delete_subjects(SQLite::Database& conn, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return 0;
  db::DeferredTransaction tx(conn);
  SQLite::Statement assignments(conn, kDeleteAssignments);
  SQLite::Statement subject(conn, kDeleteSubject);
  std::int64_t deleted = 0;
  for (const std::int64_t id : ids) {
    // reset() returns each prepared statement to its start so it can be bound and run again for
    // the next id.
    assignments.reset();
    assignments.bind(1, id);
    assignments.exec();
    subject.reset();
    subject.bind(1, id);
    // exec() answers the rows this statement changed, 1 for an existing id and 0 otherwise;
    // example: ids {5, 5, 9} with 5 and 9 present add 1, 0 and 1 for a total of 2.
    deleted += subject.exec();
  }
  tx.commit();
  return deleted;
}

ipc::Json to_json(const Subject& s) {
  // or_null turns absent optionals, the two ids included, into JSON null, so all fourteen keys
  // appear every time.
  return ipc::Json{{"id", s.id},
                   {"external_id", s.external_id},
                   {"display_name", s.display_name},
                   {"organization_id", s.organization_id},
                   {"grade_or_year", or_null(s.grade_or_year)},
                   {"team_or_group", or_null(s.team_or_group)},
                   {"is_staff", s.is_staff},
                   {"notes", or_null(s.notes)},
                   {"category_id", or_null(s.category_id)},
                   {"subcategory_id", or_null(s.subcategory_id)},
                   {"thumbnail_path", or_null(s.thumbnail_path)},
                   {"jersey_number", or_null(s.jersey_number)},
                   {"created_at", s.created_at},
                   {"updated_at", s.updated_at}};
}

ipc::Json to_json(const std::vector<Subject>& list) {
  ipc::Json out = ipc::Json::array();
  for (const auto& s : list) out.push_back(to_json(s));
  return out;
}

}  // namespace tessary::people

namespace tessary::ipc {

people::NewSubject Decoder<people::NewSubject>::decode(const Json& v) {
  people::NewSubject s;
  RecordReader r(v, "NewSubject", 10);
  r.field("external_id", s.external_id);
  r.field("display_name", s.display_name);
  r.field("organization_id", s.organization_id);
  r.field("grade_or_year", s.grade_or_year);
  r.field("team_or_group", s.team_or_group);
  r.field("is_staff", s.is_staff);
  r.field("notes", s.notes);
  r.field("category_id", s.category_id);
  r.field("subcategory_id", s.subcategory_id);
  r.field("jersey_number", s.jersey_number);
  r.finish();
  return s;
}

// UpdateSubject carries id but no organization_id, so no decoded update can move a subject to
// another organization.
people::UpdateSubject Decoder<people::UpdateSubject>::decode(const Json& v) {
  people::UpdateSubject s;
  RecordReader r(v, "UpdateSubject", 10);
  r.field("id", s.id);
  r.field("external_id", s.external_id);
  r.field("display_name", s.display_name);
  r.field("grade_or_year", s.grade_or_year);
  r.field("team_or_group", s.team_or_group);
  r.field("is_staff", s.is_staff);
  r.field("notes", s.notes);
  r.field("category_id", s.category_id);
  r.field("subcategory_id", s.subcategory_id);
  r.field("jersey_number", s.jersey_number);
  r.finish();
  return s;
}

}  // namespace tessary::ipc
