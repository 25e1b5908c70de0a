/*
 * Registers the commands on a roster's rows and team settings. The list and replace commands are
 * built by the shared list_children and replace_children_of helpers, keyed by the rosterId
 * argument. Updating or deleting one row has its own handler, which takes the writer for a single
 * rosters call and answers null.
 */
#include "commands/roster_rows.h"

#include <cstdint>

#include "commands/child_lists.h"
#include "db/pool.h"
#include "rosters/rows.h"

namespace tessary {
namespace {

ipc::Json roster_rows_update(const Call& c) {
  db::DbPool& pool = c.db();
  const auto input = c.args.get<rosters::UpdateRosterRow>("input");
  auto w = pool.writer();
  rosters::update_row(*w, input);
  return nullptr;
}

ipc::Json roster_rows_delete(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  auto w = pool.writer();
  rosters::delete_row(*w, id);
  return nullptr;
}

}  // namespace

void register_roster_row_commands(CommandTable& table) {
  // The first string names the parent id argument; for a replace, the second names the array
  // argument.
  table.add("roster_rows_list", list_children("rosterId", rosters::list_rows));
  table.add("roster_rows_replace", replace_children_of("rosterId", "rows", rosters::replace_rows));
  table.add("roster_rows_update", roster_rows_update);
  table.add("roster_rows_delete", roster_rows_delete);
  table.add("roster_team_settings_list", list_children("rosterId", rosters::list_team_settings));
  table.add("roster_team_settings_replace",
            replace_children_of("rosterId", "settings", rosters::replace_team_settings));
}

}  // namespace tessary
