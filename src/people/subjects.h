// Subjects: the people of an organization (players, students, staff), rows of `subjects`.
//
// Every query that answers whole subjects selects `kSubjectColumns` and maps the row with
// `read_subject`, so the fourteen fields come in one order everywhere. A Person ID
// (`external_id`) is unique per organization, category and subcategory (a missing one
// counting as 0); the database's unique index enforces it, not this module.
//
// Operations take a connection the caller holds (the writer of DbPool) and throw the
// database's own error unchanged; the only texts of this module are the two read-back
// failures "Subject {id} not found after insert|update".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "ipc/decode.h"

namespace tessary::people {

struct Subject {
  std::int64_t id = 0;
  std::string external_id;  // the Person ID
  std::string display_name;
  std::int64_t organization_id = 0;
  std::optional<std::string> grade_or_year;
  std::optional<std::string> team_or_group;
  bool is_staff = false;
  std::optional<std::string> notes;
  std::optional<std::int64_t> category_id;
  std::optional<std::int64_t> subcategory_id;
  std::optional<std::string> thumbnail_path;
  std::optional<std::string> jersey_number;
  std::string created_at;
  std::string updated_at;
};

// Texts are stored as given; an empty `jersey_number` is stored as NULL. Neither the
// category nor the subcategory has to belong to the organization, only to exist.
struct NewSubject {
  std::string external_id;
  std::string display_name;
  std::int64_t organization_id = 0;
  std::optional<std::string> grade_or_year;
  std::optional<std::string> team_or_group;
  bool is_staff = false;
  std::optional<std::string> notes;
  std::optional<std::int64_t> category_id;
  std::optional<std::int64_t> subcategory_id;
  std::optional<std::string> jersey_number;
};

// Replaces every value column, an absent optional field clearing its column. The
// organization, the thumbnail and `created_at` never change here.
struct UpdateSubject {
  std::int64_t id = 0;
  std::string external_id;
  std::string display_name;
  std::optional<std::string> grade_or_year;
  std::optional<std::string> team_or_group;
  bool is_staff = false;
  std::optional<std::string> notes;
  std::optional<std::int64_t> category_id;
  std::optional<std::int64_t> subcategory_id;
  std::optional<std::string> jersey_number;
};

// The select list of every whole-subject query, in the order `read_subject` maps.
inline constexpr std::string_view kSubjectColumns =
    "id, external_id, display_name, organization_id, grade_or_year, team_or_group, is_staff, "
    "notes, category_id, subcategory_id, thumbnail_path, jersey_number, created_at, updated_at";

// One row selected with kSubjectColumns; `is_staff` is true for any non-zero value.
Subject read_subject(const SQLite::Statement& q);

// "SELECT <kSubjectColumns> FROM subjects WHERE <where> ORDER BY display_name COLLATE
// NOCASE" with `id` bound to ?1: the subjects whose column in `where` matches, ASCII case
// folded in the order and nothing further.
std::vector<Subject> list_subjects_where(SQLite::Database& conn, std::string_view where,
                                         std::int64_t id);

std::optional<Subject> get_subject(SQLite::Database& conn, std::int64_t id);
std::vector<Subject> list_subjects_by_org(SQLite::Database& conn, std::int64_t organization_id);
// Every organization's subjects.
std::int64_t count_subjects(SQLite::Database& conn);

Subject create_subject(SQLite::Database& conn, const NewSubject& in);
Subject update_subject(SQLite::Database& conn, const UpdateSubject& in);

// One transaction: the subject's job assignments (their reference is RESTRICT), then the
// subject; the foreign keys remove its embeddings and photo links and detach detections,
// job photos and IPTC persons. The thumbnail file stays on disk. An unknown id deletes
// nothing.
void delete_subject(SQLite::Database& conn, std::int64_t id);

// All or nothing in one transaction, the two statements prepared once; answers the number
// of subject rows deleted (an id given twice or unknown adds nothing). An empty list runs
// no statement.
std::int64_t delete_subjects(SQLite::Database& conn, const std::vector<std::int64_t>& ids);

ipc::Json to_json(const Subject& s);
ipc::Json to_json(const std::vector<Subject>& list);

}  // namespace tessary::people

namespace tessary::ipc {
template <>
struct Decoder<people::NewSubject> {
  static people::NewSubject decode(const Json& v);
};
template <>
struct Decoder<people::UpdateSubject> {
  static people::UpdateSubject decode(const Json& v);
};
}  // namespace tessary::ipc
