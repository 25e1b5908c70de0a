/*
 * Registers the roster commands in the command table. List, get, create and update each have their
 * own handler, while the four commands that act on one roster by id share a handler built by
 * on_roster_id from a function pointer. Every handler reads its arguments from the call first,
 * then takes the pool's writer connection and passes it to the rosters functions. The list and get
 * handlers release the writer before turning rows into JSON.
 */
#include "commands/roster.h"

#include <cstdint>

#include "db/pool.h"
#include "rosters/rosters.h"

namespace tessary {
namespace {

using RosterStep = void (*)(SQLite::Database&, std::int64_t);

// A command that runs `step` on the roster named by `id` and answers null.
CommandBody on_roster_id(RosterStep step) {
  // The step pointer is captured by value, so each registered command keeps its own. The id is
  // read before the writer is taken, and the writer stays held until step returns.
  return [step](const Call& c) -> ipc::Json {
    db::DbPool& pool = c.db();
    const auto id = c.args.get<std::int64_t>("id");
    auto w = pool.writer();
    step(*w, id);
    return nullptr;
  };
}

ipc::Json rosters_list(const Call& c) {
  db::DbPool& pool = c.db();
  std::vector<rosters::Roster> rows;
  {
    // The inner block ends the writer's hold, so converting rows to JSON runs without the
    // connection.
    auto w = pool.writer();
    rows = rosters::list_rosters(*w);
  }
  ipc::Json out = ipc::Json::array();
  for (const auto& r : rows) out.push_back(rosters::to_json(r));
  return out;
}

ipc::Json rosters_get(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  std::optional<rosters::Roster> row;
  {
    auto w = pool.writer();
    row = rosters::get_roster(*w, id);
  }
  return row ? rosters::to_json(*row) : ipc::Json(nullptr);
}

ipc::Json rosters_create(const Call& c) {
  db::DbPool& pool = c.db();
  const auto input = c.args.get<rosters::NewRoster>("input");
  auto w = pool.writer();
  return rosters::create_roster(*w, input);
}

ipc::Json rosters_update(const Call& c) {
  db::DbPool& pool = c.db();
  const auto input = c.args.get<rosters::UpdateRoster>("input");
  auto w = pool.writer();
  rosters::update_roster(*w, input);
  return nullptr;
}

}  // namespace

void register_roster_commands(CommandTable& table) {
  table.add("rosters_list", rosters_list);
  table.add("rosters_get", rosters_get);
  table.add("rosters_create", rosters_create);
  table.add("rosters_update", rosters_update);
  table.add("rosters_delete", on_roster_id(rosters::delete_roster));
  table.add("rosters_mark_fetched", on_roster_id(rosters::mark_fetched));
  table.add("rosters_mark_imported", on_roster_id(rosters::mark_imported));
  table.add("rosters_detach_from_lorv", on_roster_id(rosters::detach_from_lorv));
}

}  // namespace tessary
