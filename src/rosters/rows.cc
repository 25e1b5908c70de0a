/*
 * Moves roster rows and team settings between their two child tables and the IPC layer's JSON.
 * Each table is read by one ordered SELECT into its record type and written whole by
 * `replace_children`, using a `ChildTable` pair of delete and insert statements. Rows can also be
 * updated or deleted one at a time. A row is split into `RowFields`, the part an update writes,
 * and `conf` and `league`, which only a replace sets, so the decoders read a row's keys in two
 * halves around those two.
 */
#include "rosters/rows.h"

#include <SQLiteCpp/Statement.h>

#include "db/columns.h"
#include "rosters/replace_all.h"

namespace tessary::rosters {
namespace {

ipc::Json nullable(const std::optional<std::string>& v) {
  return v ? ipc::Json(*v) : ipc::Json(nullptr);
}

// Both statements take the roster id as ?1; the callback in replace_rows binds ?2 to ?14 for each
// row.
const ChildTable kRowTable{
    "DELETE FROM roster_rows WHERE roster_id = ?1",
    "INSERT INTO roster_rows (roster_id, shortcode, first_name, last_name, full_name, jersey, "
    "position, team, conf, league, prefix, suffix, custom_json, sort_index) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"};

// Same layout for team settings: ?1 is the roster id, and the callback in replace_team_settings
// binds ?2 to ?5.
const ChildTable kTeamSettingTable{
    "DELETE FROM roster_team_settings WHERE roster_id = ?1",
    "INSERT INTO roster_team_settings (roster_id, team_name, prefix, suffix, sort_index) "
    "VALUES (?1, ?2, ?3, ?4, ?5)"};

}  // namespace

std::vector<RosterRow> list_rows(SQLite::Database& conn, std::int64_t roster_id) {
  // The column positions here are the ones read below. SQLite sorts NULL before any text in
  // ascending order, so rows with no team come first within a sort_index, and full_name breaks the
  // remaining ties.
  SQLite::Statement q(conn,
                      "SELECT id, roster_id, shortcode, first_name, last_name, full_name, jersey, "
                      "position, team, conf, league, prefix, suffix, custom_json, sort_index "
                      "FROM roster_rows WHERE roster_id = ?1 "
                      "ORDER BY sort_index, team COLLATE NOCASE, full_name COLLATE NOCASE");
  q.bind(1, roster_id);
  std::vector<RosterRow> out;
  while (q.executeStep()) {
    RosterRow r;
    RowFields& f = r.row.fields;
    r.id = db::column_i64(q, 0);
    r.roster_id = db::column_i64(q, 1);
    f.shortcode = db::column_text(q, 2);
    f.first_name = db::column_opt_text(q, 3);
    f.last_name = db::column_opt_text(q, 4);
    f.full_name = db::column_text(q, 5);
    f.jersey = db::column_opt_text(q, 6);
    f.position = db::column_opt_text(q, 7);
    f.team = db::column_opt_text(q, 8);
    // conf and league sit outside RowFields, in `r.row`, since update_row never writes them.
    r.row.conf = db::column_opt_text(q, 9);
    r.row.league = db::column_opt_text(q, 10);
    f.prefix = db::column_text(q, 11);
    f.suffix = db::column_text(q, 12);
    f.custom_json = db::column_opt_text(q, 13);
    f.sort_index = db::column_i64(q, 14);
    out.push_back(std::move(r));
  }
  return out;
}

void replace_rows(SQLite::Database& conn, std::int64_t roster_id,
                  const std::vector<NewRosterRow>& rows) {
  // The callback reads `rows[i]` for each index below `rows.size()` and binds only ?2 onward.
  // sort_index is the caller's value, not the list position, so rows may share one; list_rows then
  // orders them by team and full name, not by list order.
  replace_children(conn, kRowTable, roster_id, rows.size(),
                   [&rows](SQLite::Statement& q, std::size_t i) {
                     const NewRosterRow& r = rows[i];
                     const RowFields& f = r.fields;
                     q.bind(2, f.shortcode);
                     db::bind_opt(q, 3, f.first_name);
                     db::bind_opt(q, 4, f.last_name);
                     q.bind(5, f.full_name);
                     db::bind_opt(q, 6, f.jersey);
                     db::bind_opt(q, 7, f.position);
                     db::bind_opt(q, 8, f.team);
                     db::bind_opt(q, 9, r.conf);
                     db::bind_opt(q, 10, r.league);
                     q.bind(11, f.prefix);
                     q.bind(12, f.suffix);
                     db::bind_opt(q, 13, f.custom_json);
                     q.bind(14, f.sort_index);
                     return true;
                   });
}

// Parameters follow the SET order, ?1 to ?11, with the row id last at ?12.
void update_row(SQLite::Database& conn, const UpdateRosterRow& in) {
  SQLite::Statement q(conn,
                      "UPDATE roster_rows SET shortcode = ?1, first_name = ?2, last_name = ?3, "
                      "full_name = ?4, jersey = ?5, position = ?6, team = ?7, prefix = ?8, "
                      "suffix = ?9, custom_json = ?10, sort_index = ?11 WHERE id = ?12");
  const RowFields& f = in.fields;
  q.bind(1, f.shortcode);
  db::bind_opt(q, 2, f.first_name);
  db::bind_opt(q, 3, f.last_name);
  q.bind(4, f.full_name);
  db::bind_opt(q, 5, f.jersey);
  db::bind_opt(q, 6, f.position);
  db::bind_opt(q, 7, f.team);
  q.bind(8, f.prefix);
  q.bind(9, f.suffix);
  db::bind_opt(q, 10, f.custom_json);
  q.bind(11, f.sort_index);
  q.bind(12, in.id);
  q.exec();
}

void delete_row(SQLite::Database& conn, std::int64_t id) {
  // Deletes a single row by its own id, not by roster.
  SQLite::Statement q(conn, "DELETE FROM roster_rows WHERE id = ?1");
  q.bind(1, id);
  q.exec();
}

std::vector<RosterTeamSetting> list_team_settings(SQLite::Database& conn, std::int64_t roster_id) {
  SQLite::Statement q(conn,
                      "SELECT id, roster_id, team_name, prefix, suffix, sort_index "
                      "FROM roster_team_settings WHERE roster_id = ?1 "
                      "ORDER BY sort_index, team_name COLLATE NOCASE");
  q.bind(1, roster_id);
  std::vector<RosterTeamSetting> out;
  while (q.executeStep()) {
    RosterTeamSetting s;
    s.id = db::column_i64(q, 0);
    s.roster_id = db::column_i64(q, 1);
    s.setting.team_name = db::column_text(q, 2);
    s.setting.prefix = db::column_text(q, 3);
    s.setting.suffix = db::column_text(q, 4);
    s.setting.sort_index = db::column_i64(q, 5);
    out.push_back(std::move(s));
  }
  return out;
}

void replace_team_settings(SQLite::Database& conn, std::int64_t roster_id,
                           const std::vector<NewRosterTeamSetting>& settings) {
  // Here too the callback binds from ?2, and each setting's sort_index is taken as given rather
  // than from its list position.
  replace_children(conn, kTeamSettingTable, roster_id, settings.size(),
                   [&settings](SQLite::Statement& q, std::size_t i) {
                     const NewRosterTeamSetting& s = settings[i];
                     q.bind(2, s.team_name);
                     q.bind(3, s.prefix);
                     q.bind(4, s.suffix);
                     q.bind(5, s.sort_index);
                     return true;
                   });
}

ipc::Json to_json(const RosterRow& r) {
  const RowFields& f = r.row.fields;
  return {{"id", r.id},
          {"roster_id", r.roster_id},
          {"shortcode", f.shortcode},
          {"first_name", nullable(f.first_name)},
          {"last_name", nullable(f.last_name)},
          {"full_name", f.full_name},
          {"jersey", nullable(f.jersey)},
          {"position", nullable(f.position)},
          {"team", nullable(f.team)},
          {"conf", nullable(r.row.conf)},
          {"league", nullable(r.row.league)},
          {"prefix", f.prefix},
          {"suffix", f.suffix},
          {"custom_json", nullable(f.custom_json)},
          {"sort_index", f.sort_index}};
}

ipc::Json to_json(const RosterTeamSetting& s) {
  return {{"id", s.id},
          {"roster_id", s.roster_id},
          {"team_name", s.setting.team_name},
          {"prefix", s.setting.prefix},
          {"suffix", s.setting.suffix},
          {"sort_index", s.setting.sort_index}};
}

}  // namespace tessary::rosters

namespace tessary::ipc {
namespace {

// The row fields up to `team`; the new row's `conf` and `league` follow them.
void read_leading_fields(RecordReader& r, rosters::RowFields& f) {
  // Both row decoders call this and read_trailing_fields, so a new RowFields member needs a read
  // in one of them to be filled from a request.
  r.field("shortcode", f.shortcode);
  r.field("first_name", f.first_name);
  r.field("last_name", f.last_name);
  r.field("full_name", f.full_name);
  r.field("jersey", f.jersey);
  r.field("position", f.position);
  r.field("team", f.team);
}

// The row fields from `prefix` to the end of the record.
void read_trailing_fields(RecordReader& r, rosters::RowFields& f) {
  r.field("prefix", f.prefix);
  r.field("suffix", f.suffix);
  r.field("custom_json", f.custom_json);
  r.field("sort_index", f.sort_index);
  // finish ends the shared tail, so anything a decoder reads must come before this call; that is
  // why the new-row decoder reads conf and league between the two halves.
  r.finish();
}

}  // namespace

rosters::NewRosterRow Decoder<rosters::NewRosterRow>::decode(const Json& v) {
  rosters::NewRosterRow in;
  rosters::RowFields& f = in.fields;
  // 13 is the count of keys read: seven leading fields, conf and league, and four trailing fields.
  RecordReader r(v, "NewRosterRow", 13);
  read_leading_fields(r, f);
  r.field("conf", in.conf);
  r.field("league", in.league);
  read_trailing_fields(r, f);
  return in;
}

rosters::UpdateRosterRow Decoder<rosters::UpdateRosterRow>::decode(const Json& v) {
  rosters::UpdateRosterRow in;
  rosters::RowFields& f = in.fields;
  // 12 is the id, seven leading fields and four trailing fields. There is no conf or league key,
  // matching update_row, which cannot change them.
  RecordReader r(v, "UpdateRosterRow", 12);
  r.field("id", in.id);
  read_leading_fields(r, f);
  read_trailing_fields(r, f);
  return in;
}

rosters::NewRosterTeamSetting Decoder<rosters::NewRosterTeamSetting>::decode(const Json& v) {
  rosters::NewRosterTeamSetting in;
  // 4, one per field of NewRosterTeamSetting.
  RecordReader r(v, "NewRosterTeamSetting", 4);
  r.field("team_name", in.team_name);
  r.field("prefix", in.prefix);
  r.field("suffix", in.suffix);
  r.field("sort_index", in.sort_index);
  r.finish();
  return in;
}

}  // namespace tessary::ipc
