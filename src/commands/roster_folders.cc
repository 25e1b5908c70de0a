/*
 * Registers the commands on folder template defaults and folder roster bindings. Most handlers
 * take the pool's writer for one rosters call and release it before turning the result into JSON
 * through json_array or json_or_null. Upserts and deletes hold the writer until they answer null.
 * The two effective lookups pass the whole pool to the rosters code instead of a writer.
 */
#include "commands/roster_folders.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "rosters/folder_bindings.h"
#include "rosters/folder_defaults.h"

namespace tessary {
namespace {

// Converts each record with the rosters to_json overload for its type and keeps their order. An
// empty vector gives an empty JSON array, not null.
template <class Record>
ipc::Json json_array(const std::vector<Record>& records) {
  ipc::Json out = ipc::Json::array();
  for (const auto& r : records) out.push_back(rosters::to_json(r));
  return out;
}

// An empty optional becomes JSON null, and a present record goes through the rosters to_json
// overload for its type.
template <class Record>
ipc::Json json_or_null(const std::optional<Record>& record) {
  return record ? rosters::to_json(*record) : ipc::Json(nullptr);
}

ipc::Json folder_template_default_list(const Call& c) {
  db::DbPool& pool = c.db();
  std::vector<rosters::FolderTemplateDefault> rows;
  {
    auto w = pool.writer();
    rows = rosters::list_folder_template_defaults(*w);
  }
  return json_array(rows);
}

ipc::Json folder_template_default_get(const Call& c) {
  db::DbPool& pool = c.db();
  // The path is passed on exactly as decoded; nothing here trims or normalises it.
  const auto path = c.args.get<std::string>("folderPath");
  std::optional<rosters::FolderTemplateDefault> row;
  {
    auto w = pool.writer();
    row = rosters::find_folder_template_default(*w, path);
  }
  return json_or_null(row);
}

ipc::Json folder_template_default_upsert(const Call& c) {
  db::DbPool& pool = c.db();
  const auto path = c.args.get<std::string>("folderPath");
  const auto template_id = c.args.get<std::int64_t>("templateId");
  auto w = pool.writer();
  // One call stores the template id for the path, and the command answers null without reading the
  // row back.
  rosters::upsert_folder_template_default(*w, path, template_id);
  return nullptr;
}

ipc::Json folder_template_default_delete(const Call& c) {
  db::DbPool& pool = c.db();
  const auto path = c.args.get<std::string>("folderPath");
  auto w = pool.writer();
  rosters::delete_folder_template_default(*w, path);
  return nullptr;
}

// This handler takes the pool rather than a writer, leaving effective_template_for_folder to take
// the connection. The answer is the template id as a JSON number, or null when the lookup gives
// none.
ipc::Json folder_template_default_effective(const Call& c) {
  db::DbPool& pool = c.db();
  const auto path = c.args.get<std::string>("folderPath");
  const auto id = rosters::effective_template_for_folder(pool, path);
  return id ? ipc::Json(*id) : ipc::Json(nullptr);
}

ipc::Json roster_binding_get(const Call& c) {
  db::DbPool& pool = c.db();
  const auto path = c.args.get<std::string>("folderPath");
  std::optional<rosters::FolderRosterBinding> row;
  {
    auto w = pool.writer();
    row = rosters::find_roster_binding(*w, path);
  }
  return json_or_null(row);
}

ipc::Json roster_binding_list(const Call& c) {
  db::DbPool& pool = c.db();
  std::vector<rosters::FolderRosterBinding> rows;
  {
    auto w = pool.writer();
    rows = rosters::list_roster_bindings(*w);
  }
  return json_array(rows);
}

ipc::Json roster_binding_upsert(const Call& c) {
  db::DbPool& pool = c.db();
  const auto input = c.args.get<rosters::UpsertBindingInput>("input");
  auto w = pool.writer();
  rosters::upsert_roster_binding(*w, input);
  return nullptr;
}

ipc::Json roster_binding_delete(const Call& c) {
  db::DbPool& pool = c.db();
  const auto path = c.args.get<std::string>("folderPath");
  auto w = pool.writer();
  rosters::delete_roster_binding(*w, path);
  return nullptr;
}

// to_json is applied straight to the result, without the optional check that roster_binding_get
// makes.
ipc::Json roster_effective_for_folder(const Call& c) {
  db::DbPool& pool = c.db();
  const auto path = c.args.get<std::string>("folderPath");
  return rosters::to_json(rosters::effective_roster_for_folder(pool, path));
}

}  // namespace

// Ten commands: five on template defaults and five on roster bindings, each name mapped to one
// handler above.
void register_roster_folder_commands(CommandTable& table) {
  table.add("folder_template_default_list", folder_template_default_list);
  table.add("folder_template_default_get", folder_template_default_get);
  table.add("folder_template_default_upsert", folder_template_default_upsert);
  table.add("folder_template_default_delete", folder_template_default_delete);
  table.add("folder_template_default_effective", folder_template_default_effective);
  table.add("roster_binding_get", roster_binding_get);
  table.add("roster_binding_list", roster_binding_list);
  table.add("roster_binding_upsert", roster_binding_upsert);
  table.add("roster_binding_delete", roster_binding_delete);
  table.add("roster_effective_for_folder", roster_effective_for_folder);
}

}  // namespace tessary
