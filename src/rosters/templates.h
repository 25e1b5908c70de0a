// Roster templates: the `roster_templates` table read and written one statement at a time.
//
// A template is a preset of the output settings a league's rosters share, with an optional
// league and pre-filled team list. Nothing is normalised on the way in except the name,
// which loses the Unicode white space at both ends; the table's CHECK constraints are the
// only check of `team_count`, `column_count` and `shortcode_structure`.
//
// Every function runs a single statement in autocommit mode on the connection it is given;
// the caller holds the writer lock for it (and keeps holding it while `create_template`
// reads the new id). A failed statement throws SQLite's own error text; an id that names no
// template is no error.
//
// Deleting a template leaves its rosters in place with `template_id` NULL and takes its
// folder defaults and code-set subscriptions with it, through the tables' foreign keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc/decode.h"
#include "ipc/payload.h"
#include "rosters/output_settings.h"

namespace tessary::rosters {

// Everything a caller writes into a template.
struct TemplateFields {
  std::string name;  // trimmed when decoded
  std::optional<std::string> description;
  std::optional<std::string> league;
  std::int64_t team_count = 0;
  OutputSettings output;
  std::string default_teams_json;
};

struct RosterTemplate {
  std::int64_t id = 0;
  TemplateFields fields;
  std::string created_at;
  std::string updated_at;
};

// The input of create; no field has a default.
struct NewRosterTemplate {
  TemplateFields fields;
};

struct UpdateRosterTemplate {
  std::int64_t id = 0;
  TemplateFields fields;
};

// Every template, by name with ASCII case folded; equal names in no fixed order.
std::vector<RosterTemplate> list_templates(SQLite::Database& conn);
std::optional<RosterTemplate> get_template(SQLite::Database& conn, std::int64_t id);

// Inserts the template and returns its id.
std::int64_t create_template(SQLite::Database& conn, const TemplateFields& in);
// Writes all thirteen fields (a missing description or league as NULL) and `updated_at`.
void update_template(SQLite::Database& conn, std::int64_t id, const TemplateFields& in);
void delete_template(SQLite::Database& conn, std::int64_t id);

// The 16-key record, absent values as null and the JSON texts as strings.
ipc::Json to_json(const RosterTemplate& t);

}  // namespace tessary::rosters

namespace tessary::ipc {
template <>
struct Decoder<rosters::NewRosterTemplate> {
  static rosters::NewRosterTemplate decode(const Json& v);
};
template <>
struct Decoder<rosters::UpdateRosterTemplate> {
  static rosters::UpdateRosterTemplate decode(const Json& v);
};
}  // namespace tessary::ipc
