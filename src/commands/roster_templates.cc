/*
 * Registers the five roster template commands. Each decodes its arguments, takes the pool's writer
 * and makes one rosters call; list and get drop the writer before building JSON.
 */
#include "commands/roster_templates.h"

#include <cstdint>

#include "db/pool.h"
#include "rosters/templates.h"

namespace tessary {
namespace {

ipc::Json roster_templates_list(const Call& c) {
  db::DbPool& pool = c.db();
  std::vector<rosters::RosterTemplate> rows;
  {
    auto w = pool.writer();
    rows = rosters::list_templates(*w);
  }
  ipc::Json out = ipc::Json::array();
  for (const auto& t : rows) out.push_back(rosters::to_json(t));
  return out;
}

ipc::Json roster_templates_get(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  std::optional<rosters::RosterTemplate> row;
  {
    auto w = pool.writer();
    row = rosters::get_template(*w, id);
  }
  // An id that names no template answers JSON null, not an error.
  return row ? rosters::to_json(*row) : ipc::Json(nullptr);
}

ipc::Json roster_templates_create(const Call& c) {
  db::DbPool& pool = c.db();
  const auto input = c.args.get<rosters::NewRosterTemplate>("input");
  auto w = pool.writer();
  // Only the input's fields part is passed on, and the command answers whatever create_template
  // returns, converted to ipc::Json.
  return rosters::create_template(*w, input.fields);
}

ipc::Json roster_templates_update(const Call& c) {
  db::DbPool& pool = c.db();
  const auto input = c.args.get<rosters::UpdateRosterTemplate>("input");
  auto w = pool.writer();
  // The id and fields both come from the one decoded input, and the command answers null, not the
  // updated template.
  rosters::update_template(*w, input.id, input.fields);
  return nullptr;
}

ipc::Json roster_templates_delete(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  auto w = pool.writer();
  rosters::delete_template(*w, id);
  return nullptr;
}

}  // namespace

void register_roster_template_commands(CommandTable& table) {
  table.add("roster_templates_list", roster_templates_list);
  table.add("roster_templates_get", roster_templates_get);
  table.add("roster_templates_create", roster_templates_create);
  table.add("roster_templates_update", roster_templates_update);
  table.add("roster_templates_delete", roster_templates_delete);
}

}  // namespace tessary
