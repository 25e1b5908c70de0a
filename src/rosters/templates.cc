/*
 * Maps roster templates between the `roster_templates` table, the C++ records and JSON. Every read
 * shares one SELECT, which `read_row` reads by position. Create and update share `bind_fields`,
 * since the INSERT's thirteen parameters and the UPDATE's first thirteen name the same columns in
 * the same order; the UPDATE adds only the id at ?14. The decoders read all thirteen fields in one
 * fixed sequence and then trim the name.
 */
#include "rosters/templates.h"

#include <SQLiteCpp/Statement.h>

#include "core/utf8.h"
#include "db/columns.h"

namespace tessary::rosters {
namespace {

// The record's sixteen columns in record order; the output settings start at `kOutputFirst`.
constexpr std::string_view kSelect =
    "SELECT id, name, description, league, team_count, column_count, columns_config_json, "
    "shortcode_structure, shortcode_codes_json, coach_code, staff_code, "
    "mlb_coach_position_based, mlb_coach_number_based, default_teams_json, created_at, "
    "updated_at FROM roster_templates";
// bind_fields binds the output settings from ?5 and default_teams_json at ?13, so the eight output
// columns, column_count to mlb_coach_number_based, span ?5 to ?12. The SELECT puts the same
// columns at 5 to 12, and default_teams_json, created_at and updated_at follow from kAfterOutput
// on.
constexpr int kOutputFirst = 5;
constexpr int kAfterOutput = kOutputFirst + kOutputSettingsColumns;

// Expects a statement built from kSelect; unlike a roster, a template record carries no row count.
RosterTemplate read_row(const SQLite::Statement& q) {
  RosterTemplate t;
  t.id = db::column_i64(q, 0);
  t.fields.name = db::column_text(q, 1);
  t.fields.description = db::column_opt_text(q, 2);
  t.fields.league = db::column_opt_text(q, 3);
  t.fields.team_count = db::column_i64(q, 4);
  t.fields.output = read_columns(q, kOutputFirst);
  t.fields.default_teams_json = db::column_text(q, kAfterOutput);
  t.created_at = db::column_text(q, kAfterOutput + 1);
  t.updated_at = db::column_text(q, kAfterOutput + 2);
  return t;
}

// Binds the thirteen fields to parameters 1 to 13.
void bind_fields(SQLite::Statement& q, const TemplateFields& in) {
  q.bind(1, in.name);
  db::bind_opt(q, 2, in.description);
  db::bind_opt(q, 3, in.league);
  q.bind(4, in.team_count);
  bind(q, 5, in.output);
  q.bind(13, in.default_teams_json);
}

template <class T>
ipc::Json nullable(const std::optional<T>& v) {
  return v ? ipc::Json(*v) : ipc::Json(nullptr);
}

}  // namespace

std::vector<RosterTemplate> list_templates(SQLite::Database& conn) {
  SQLite::Statement q(conn, std::string(kSelect) + " ORDER BY name COLLATE NOCASE");
  std::vector<RosterTemplate> out;
  while (q.executeStep()) out.push_back(read_row(q));
  return out;
}

std::optional<RosterTemplate> get_template(SQLite::Database& conn, std::int64_t id) {
  SQLite::Statement q(conn, std::string(kSelect) + " WHERE id = ?1");
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return read_row(q);
}

std::int64_t create_template(SQLite::Database& conn, const TemplateFields& in) {
  SQLite::Statement q(
      conn,
      "INSERT INTO roster_templates (name, description, league, team_count, column_count, "
      "columns_config_json, shortcode_structure, shortcode_codes_json, coach_code, staff_code, "
      "mlb_coach_position_based, mlb_coach_number_based, default_teams_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  bind_fields(q, in);
  q.exec();
  // The rowid is the connection's latest insert, so it must be read before anything else inserts
  // on `conn`.
  return conn.getLastInsertRowid();
}

void update_template(SQLite::Database& conn, std::int64_t id, const TemplateFields& in) {
  SQLite::Statement q(
      conn,
      "UPDATE roster_templates SET name = ?1, description = ?2, league = ?3, team_count = ?4, "
      "column_count = ?5, columns_config_json = ?6, shortcode_structure = ?7, "
      "shortcode_codes_json = ?8, coach_code = ?9, staff_code = ?10, "
      "mlb_coach_position_based = ?11, mlb_coach_number_based = ?12, default_teams_json = ?13, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = ?14");
  bind_fields(q, in);
  // The id takes ?14, after the thirteen fields; created_at is not in the SET list and keeps its
  // value.
  q.bind(14, id);
  q.exec();
}

void delete_template(SQLite::Database& conn, std::int64_t id) {
  SQLite::Statement q(conn, "DELETE FROM roster_templates WHERE id = ?1");
  q.bind(1, id);
  q.exec();
}

ipc::Json to_json(const RosterTemplate& t) {
  const TemplateFields& f = t.fields;
  ipc::Json out = {{"id", t.id},
                   {"name", f.name},
                   {"description", nullable(f.description)},
                   {"league", nullable(f.league)},
                   {"team_count", f.team_count}};
  append_json(out, f.output);
  out["default_teams_json"] = f.default_teams_json;
  out["created_at"] = t.created_at;
  out["updated_at"] = t.updated_at;
  return out;
}

}  // namespace tessary::rosters

namespace tessary::ipc {
namespace {

// The thirteen fields in declaration order, all required except the two nullable texts.
void read_template_fields(RecordReader& r, rosters::TemplateFields& f) {
  r.field("name", f.name);
  r.field("description", f.description);
  r.field("league", f.league);
  r.field("team_count", f.team_count);
  // Both decoders pass kRefused, the same choice a roster update makes, in line with the rule that
  // no template field has a default.
  rosters::read_fields(r, f.output, rosters::Absent::kRefused);
  r.field("default_teams_json", f.default_teams_json);
  r.finish();
  // The trim runs after finish, on the decoded value, so a decoded name reaches create or update
  // already trimmed; a name of only white space becomes the empty string.
  f.name = std::string(utf8::trim(f.name));
}

}  // namespace

rosters::NewRosterTemplate Decoder<rosters::NewRosterTemplate>::decode(const Json& v) {
  rosters::NewRosterTemplate in;
  // 13 counts name, description, league, team_count, the eight output settings and
  // default_teams_json.
  RecordReader r(v, "NewRosterTemplate", 13);
  read_template_fields(r, in.fields);
  return in;
}

rosters::UpdateRosterTemplate Decoder<rosters::UpdateRosterTemplate>::decode(const Json& v) {
  rosters::UpdateRosterTemplate in;
  // 14 is those thirteen plus the id, which is read first.
  RecordReader r(v, "UpdateRosterTemplate", 14);
  r.field("id", in.id);
  read_template_fields(r, in.fields);
  return in;
}

}  // namespace tessary::ipc
