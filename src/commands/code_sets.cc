/*
 * Registers create, read, update and delete commands for code sets, plus listing and replacing one
 * set's rows. Each handler decodes its arguments from the call first, then runs one rosters
 * function on the pool's writer connection. Lookups return JSON; update and delete return null.
 * The row commands use the shared child-list helpers, keyed by "setId", with the replacement list
 * read from "rows".
 */
#include "commands/code_sets.h"

#include <cstdint>
#include <vector>

#include "commands/child_lists.h"
#include "db/pool.h"
#include "rosters/code_sets.h"

namespace tessary {
namespace {

ipc::Json code_sets_list(const Call& c) {
  db::DbPool& pool = c.db();
  std::vector<rosters::CodeSet> sets;
  {
    // The inner block ends before the JSON conversion, so the writer is released as soon as the
    // query returns and is not held while the array is built.
    auto w = pool.writer();
    sets = rosters::list_code_sets(*w);
  }
  ipc::Json out = ipc::Json::array();
  for (const auto& s : sets) out.push_back(rosters::to_json(s));
  return out;
}

ipc::Json code_sets_get(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  std::optional<rosters::CodeSet> set;
  {
    // Scoped as in code_sets_list, so the connection is released before the optional is converted.
    auto w = pool.writer();
    set = rosters::get_code_set(*w, id);
  }
  // An unknown id is not an error; the caller gets JSON null.
  return set ? rosters::to_json(*set) : ipc::Json(nullptr);
}

ipc::Json code_sets_create(const Call& c) {
  db::DbPool& pool = c.db();
  // The input is decoded before the writer is taken, so a malformed input fails without holding
  // the connection.
  const auto input = c.args.get<rosters::NewCodeSet>("input");
  auto w = pool.writer();
  return rosters::create_code_set(*w, input);
}

ipc::Json code_sets_update(const Call& c) {
  db::DbPool& pool = c.db();
  const auto input = c.args.get<rosters::UpdateCodeSet>("input");
  auto w = pool.writer();
  rosters::update_code_set(*w, input);
  return nullptr;
}

ipc::Json code_sets_delete(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  auto w = pool.writer();
  rosters::delete_code_set(*w, id);
  return nullptr;
}

}  // namespace

void register_code_set_commands(CommandTable& table) {
  table.add("code_sets_list", code_sets_list);
  table.add("code_sets_get", code_sets_get);
  table.add("code_sets_create", code_sets_create);
  table.add("code_sets_update", code_sets_update);
  table.add("code_sets_delete", code_sets_delete);
  table.add("code_set_rows_list", list_children("setId", rosters::list_code_set_rows));
  table.add("code_set_rows_replace",
            replace_children_of("setId", "rows", rosters::replace_code_set_rows));
}

}  // namespace tessary
