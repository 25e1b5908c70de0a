/*
 * Maps each roster between the `rosters` table, the C++ records and the JSON records of the IPC
 * layer. Every read shares one SELECT whose column positions `read_row` follows, with the row
 * count worked out by a subquery. Create and update bind their fields through `bind_after_name`,
 * whose parameter order fits both statements once the name (and, for create, the template id) has
 * taken the leading parameters. The last four functions each run one fixed statement on a single
 * id through `run_on_id`. The decoders read a request's keys in the order the records declare
 * them.
 */
#include "rosters/rosters.h"

#include <SQLiteCpp/Statement.h>

#include "db/columns.h"

namespace tessary::rosters {
namespace {

// The record's columns by position; the output settings start at `kOutputFirst`.
constexpr std::string_view kSelect =
    "SELECT r.id, r.name, r.template_id, r.league, r.teams_json, r.source_kind, r.source_file, "
    "r.auto_update, r.last_fetched_at, r.column_count, r.columns_config_json, "
    "r.shortcode_structure, r.shortcode_codes_json, r.coach_code, r.staff_code, "
    "r.mlb_coach_position_based, r.mlb_coach_number_based, r.created_at, r.updated_at, "
    "(SELECT COUNT(*) FROM roster_rows rr WHERE rr.roster_id = r.id) AS row_count "
    "FROM rosters r";
// `read_row` steps past the output columns by `kOutputSettingsColumns`. The SELECT lists eight of
// them, column_count at 9 to mlb_coach_number_based at 16, so created_at, updated_at and row_count
// land at 17, 18 and 19 only while that constant and the SELECT agree.
constexpr int kOutputFirst = 9;

// Reads the current result row of a statement built from `kSelect`; any other column order would
// fill the wrong fields. auto_update is stored as an integer, and any non-zero value reads as
// true.
Roster read_row(const SQLite::Statement& q) {
  Roster r;
  RosterFields& f = r.fields;
  r.id = db::column_i64(q, 0);
  f.name = db::column_text(q, 1);
  r.template_id = db::column_opt_i64(q, 2);
  f.league = db::column_opt_text(q, 3);
  f.teams_json = db::column_text(q, 4);
  f.source_kind = db::column_text(q, 5);
  f.source_file = db::column_opt_text(q, 6);
  f.auto_update = db::column_i64(q, 7) != 0;
  r.last_fetched_at = db::column_opt_text(q, 8);
  f.output = read_columns(q, kOutputFirst);
  r.created_at = db::column_text(q, kOutputFirst + kOutputSettingsColumns);
  r.updated_at = db::column_text(q, kOutputFirst + kOutputSettingsColumns + 1);
  r.row_count = db::column_i64(q, kOutputFirst + kOutputSettingsColumns + 2);
  return r;
}

// Binds everything but the name to the parameters from `first` on, in column order:
// league, teams_json, source_kind, source_file, auto_update, then the output settings.
void bind_after_name(SQLite::Statement& q, int first, const RosterFields& f) {
  // Create passes 3 and update passes 2, so auto_update lands on ?7 or ?6. The output settings
  // then take ?8 to ?15 or ?7 to ?14, which are exactly the column_count to mlb_coach_number_based
  // parameters of each statement.
  db::bind_opt(q, first, f.league);
  q.bind(first + 1, f.teams_json);
  q.bind(first + 2, f.source_kind);
  db::bind_opt(q, first + 3, f.source_file);
  q.bind(first + 4, f.auto_update ? 1 : 0);
  bind(q, first + 5, f.output);
}

template <class T>
ipc::Json nullable(const std::optional<T>& v) {
  // An empty optional becomes JSON null rather than a missing key, so a record carries the same
  // keys whether or not a value is set.
  return v ? ipc::Json(*v) : ipc::Json(nullptr);
}

// One statement on the roster with `id`.
void run_on_id(SQLite::Database& conn, const char* sql, std::int64_t id) {
  SQLite::Statement q(conn, sql);
  q.bind(1, id);
  q.exec();
}

}  // namespace

std::vector<Roster> list_rosters(SQLite::Database& conn) {
  // The row_count subquery in kSelect runs once for each roster listed.
  SQLite::Statement q(conn, std::string(kSelect) + " ORDER BY r.name COLLATE NOCASE");
  std::vector<Roster> out;
  while (q.executeStep()) out.push_back(read_row(q));
  return out;
}

std::optional<Roster> get_roster(SQLite::Database& conn, std::int64_t id) {
  SQLite::Statement q(conn, std::string(kSelect) + " WHERE r.id = ?1");
  q.bind(1, id);
  // An id with no roster leaves the statement without a row, which gives nullopt instead of an
  // error.
  if (!q.executeStep()) return std::nullopt;
  return read_row(q);
}

std::int64_t create_roster(SQLite::Database& conn, const NewRoster& in) {
  SQLite::Statement q(
      conn,
      "INSERT INTO rosters (name, template_id, league, teams_json, source_kind, source_file, "
      "auto_update, column_count, columns_config_json, shortcode_structure, "
      "shortcode_codes_json, coach_code, staff_code, mlb_coach_position_based, "
      "mlb_coach_number_based) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  q.bind(1, in.fields.name);
  db::bind_opt(q, 2, in.template_id);
  // With the name at ?1 and the template id at ?2, the shared binder starts at ?3.
  // last_fetched_at, created_at and updated_at are not in this INSERT.
  bind_after_name(q, 3, in.fields);
  q.exec();
  // The rowid belongs to the connection's most recent insert, so nothing else may insert on `conn`
  // between the exec above and this read.
  return conn.getLastInsertRowid();
}

void update_roster(SQLite::Database& conn, const UpdateRoster& in) {
  SQLite::Statement q(
      conn,
      "UPDATE rosters SET name = ?1, league = ?2, teams_json = ?3, source_kind = ?4, "
      "source_file = ?5, auto_update = ?6, column_count = ?7, columns_config_json = ?8, "
      "shortcode_structure = ?9, shortcode_codes_json = ?10, coach_code = ?11, staff_code = ?12, "
      "mlb_coach_position_based = ?13, mlb_coach_number_based = ?14, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = ?15");
  q.bind(1, in.fields.name);
  bind_after_name(q, 2, in.fields);
  // The id takes ?15, the one parameter after the fourteen set by the name and bind_after_name.
  q.bind(15, in.id);
  q.exec();
}

void delete_roster(SQLite::Database& conn, std::int64_t id) {
  run_on_id(conn, "DELETE FROM rosters WHERE id = ?1", id);
}

void mark_fetched(SQLite::Database& conn, std::int64_t id) {
  run_on_id(conn,
            "UPDATE rosters SET last_fetched_at = CURRENT_TIMESTAMP, source_kind = 'lorv', "
            "updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
            id);
}

void mark_imported(SQLite::Database& conn, std::int64_t id) {
  run_on_id(conn,
            "UPDATE rosters SET last_fetched_at = CURRENT_TIMESTAMP, "
            "updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
            id);
}

void detach_from_lorv(SQLite::Database& conn, std::int64_t id) {
  // The `source_kind = 'lorv'` condition makes a repeat call a no-op: after the first call the
  // kind is 'detached_lorv' and the WHERE matches nothing.
  run_on_id(conn,
            "UPDATE rosters SET source_kind = 'detached_lorv', auto_update = 0, "
            "updated_at = CURRENT_TIMESTAMP WHERE id = ?1 AND source_kind = 'lorv'",
            id);
}

ipc::Json to_json(const Roster& r) {
  const RosterFields& f = r.fields;
  ipc::Json out = {{"id", r.id},
                   {"name", f.name},
                   {"template_id", nullable(r.template_id)},
                   {"league", nullable(f.league)},
                   {"teams_json", f.teams_json},
                   {"source_kind", f.source_kind},
                   {"source_file", nullable(f.source_file)},
                   {"auto_update", f.auto_update},
                   {"last_fetched_at", nullable(r.last_fetched_at)}};
  append_json(out, f.output);
  out["created_at"] = r.created_at;
  out["updated_at"] = r.updated_at;
  out["row_count"] = r.row_count;
  return out;
}

}  // namespace tessary::rosters

namespace tessary::ipc {
namespace {

// The roster fields in declaration order; create has the template id after the name and
// defaults for the output settings, update has neither.
void read_roster_fields(RecordReader& r, rosters::RosterFields& f,
                        std::optional<std::int64_t>* template_id) {
  r.field("name", f.name);
  // Only create passes somewhere to put the template id, so for update the template_id key is
  // never read.
  if (template_id != nullptr) r.field("template_id", *template_id);
  r.field("league", f.league);
  r.field("teams_json", f.teams_json);
  r.field("source_kind", f.source_kind);
  r.field("source_file", f.source_file);
  r.field("auto_update", f.auto_update);
  rosters::read_fields(
      r, f.output, template_id != nullptr ? rosters::Absent::kDefault : rosters::Absent::kRefused);
  // finish comes after every field, so a new field must be read above it.
  r.finish();
}

}  // namespace

rosters::NewRoster Decoder<rosters::NewRoster>::decode(const Json& v) {
  rosters::NewRoster in;
  // 15 counts the keys read: the name, the template id, the five other plain fields and the eight
  // output settings.
  RecordReader r(v, "NewRoster", 15);
  read_roster_fields(r, in.fields, &in.template_id);
  return in;
}

rosters::UpdateRoster Decoder<rosters::UpdateRoster>::decode(const Json& v) {
  rosters::UpdateRoster in;
  // 15 here is the id, the name, the five other plain fields and the eight output settings.
  RecordReader r(v, "UpdateRoster", 15);
  r.field("id", in.id);
  read_roster_fields(r, in.fields, nullptr);
  return in;
}

}  // namespace tessary::ipc
