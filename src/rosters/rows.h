// Roster rows and team settings: the players and staff of a roster, and the prefix and
// suffix each of its teams builds shortcodes from.
//
// Values are stored exactly as sent: nothing is trimmed, no `full_name` is derived and no
// shortcode is built. A row's shortcode is unique within its roster, a team name within its
// roster's team settings, both compared byte for byte. Nothing here writes `rosters`.
//
// The reads and single-row writes run one statement on the connection they are given; the
// replaces run one transaction there (rosters/replace_all.h). The caller holds the writer
// lock throughout. A failed statement throws SQLite's own text; an id that names nothing is
// no error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc/decode.h"
#include "ipc/payload.h"

namespace tessary::rosters {

// The fields of a row that an update writes.
struct RowFields {
  std::string shortcode;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::string full_name;
  std::optional<std::string> jersey;
  std::optional<std::string> position;
  std::optional<std::string> team;
  std::string prefix;
  std::string suffix;
  std::optional<std::string> custom_json;
  std::int64_t sort_index = 0;
};

// One row given to a replace: the update's fields plus conference and league.
struct NewRosterRow {
  RowFields fields;
  std::optional<std::string> conf;
  std::optional<std::string> league;
};

struct RosterRow {
  std::int64_t id = 0;
  std::int64_t roster_id = 0;
  NewRosterRow row;
};

// An update writes every field of `fields` (absent optional ones as NULL) and keeps the
// row's roster, conference and league.
struct UpdateRosterRow {
  std::int64_t id = 0;
  RowFields fields;
};

struct NewRosterTeamSetting {
  std::string team_name;
  std::string prefix;
  std::string suffix;
  std::int64_t sort_index = 0;
};

struct RosterTeamSetting {
  std::int64_t id = 0;
  std::int64_t roster_id = 0;
  NewRosterTeamSetting setting;
};

// By `sort_index`, then team (NULL first) and full name with ASCII case folded.
std::vector<RosterRow> list_rows(SQLite::Database& conn, std::int64_t roster_id);
// Every row of the roster becomes one of `rows`, in list order, under new ids.
void replace_rows(SQLite::Database& conn, std::int64_t roster_id,
                  const std::vector<NewRosterRow>& rows);
void update_row(SQLite::Database& conn, const UpdateRosterRow& in);
void delete_row(SQLite::Database& conn, std::int64_t id);

// By `sort_index`, then team name with ASCII case folded.
std::vector<RosterTeamSetting> list_team_settings(SQLite::Database& conn, std::int64_t roster_id);
void replace_team_settings(SQLite::Database& conn, std::int64_t roster_id,
                           const std::vector<NewRosterTeamSetting>& settings);

// The 15-key and 6-key records, absent values as null.
ipc::Json to_json(const RosterRow& r);
ipc::Json to_json(const RosterTeamSetting& s);

}  // namespace tessary::rosters

namespace tessary::ipc {
template <>
struct Decoder<rosters::NewRosterRow> {
  static rosters::NewRosterRow decode(const Json& v);
};
template <>
struct Decoder<rosters::UpdateRosterRow> {
  static rosters::UpdateRosterRow decode(const Json& v);
};
template <>
struct Decoder<rosters::NewRosterTeamSetting> {
  static rosters::NewRosterTeamSetting decode(const Json& v);
};
}  // namespace tessary::ipc
