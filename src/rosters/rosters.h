// Rosters: the `rosters` table read and written one statement at a time.
//
// Every function runs a single statement in autocommit mode on the connection it is given;
// the caller holds the writer lock for it (and, for `create_roster`, keeps holding it while
// the new id is read, which the function does before it returns). A failed statement throws
// SQLite's own error text; an id that names no roster is no error: reads give nothing and
// writes change nothing.
//
// Deleting a roster takes its team settings, rows, code-set subscriptions and folder
// bindings with it through the tables' foreign keys.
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

// What a caller writes into a roster, apart from its template id.
struct RosterFields {
  std::string name;
  std::optional<std::string> league;
  std::string teams_json;
  std::string source_kind;
  std::optional<std::string> source_file;
  bool auto_update = false;
  OutputSettings output;
};

struct Roster {
  std::int64_t id = 0;
  std::optional<std::int64_t> template_id;
  RosterFields fields;
  std::optional<std::string> last_fetched_at;
  std::string created_at;
  std::string updated_at;
  std::int64_t row_count = 0;  // rows of `roster_rows` that belong to this roster
};

// The input of create. The output settings default to the table's defaults; a template id
// is recorded as given and nothing is copied from that template.
struct NewRoster {
  std::optional<std::int64_t> template_id;
  RosterFields fields;
};

// The input of update, which leaves `template_id`, `last_fetched_at` and `created_at` as
// they are.
struct UpdateRoster {
  std::int64_t id = 0;
  RosterFields fields;
};

// Every roster, by name with ASCII case folded; equal names in no fixed order.
std::vector<Roster> list_rosters(SQLite::Database& conn);
std::optional<Roster> get_roster(SQLite::Database& conn, std::int64_t id);

// Inserts the roster and returns its id.
std::int64_t create_roster(SQLite::Database& conn, const NewRoster& in);
void update_roster(SQLite::Database& conn, const UpdateRoster& in);
void delete_roster(SQLite::Database& conn, std::int64_t id);

// A pull from the captioning service: the roster becomes "lorv" whatever it was, with
// `last_fetched_at` now; `auto_update` keeps its value.
void mark_fetched(SQLite::Database& conn, std::int64_t id);
// A file import: `last_fetched_at` now, the kind unchanged.
void mark_imported(SQLite::Database& conn, std::int64_t id);
// A "lorv" roster becomes "detached_lorv" with `auto_update` off; any other kind is left
// as it is.
void detach_from_lorv(SQLite::Database& conn, std::int64_t id);

// The 20-key record, absent values as null.
ipc::Json to_json(const Roster& r);

}  // namespace tessary::rosters

namespace tessary::ipc {
template <>
struct Decoder<rosters::NewRoster> {
  static rosters::NewRoster decode(const Json& v);
};
template <>
struct Decoder<rosters::UpdateRoster> {
  static rosters::UpdateRoster decode(const Json& v);
};
}  // namespace tessary::ipc
