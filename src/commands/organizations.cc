/*
 * Exposes organization records over IPC: each of the five bodies decodes its arguments from the
 * call, takes the pool's writer handle, calls the matching people:: function on it and turns the
 * result into JSON, and register_organizations_commands binds them to their command names.
 */
#include "commands/organizations.h"

#include <cstdint>

#include "db/pool.h"
#include "people/organizations.h"

namespace tessary {
namespace {

ipc::Json organizations_list(const Call& c) {
  db::DbPool& pool = c.db();
  auto w = pool.writer();
  ipc::Json out = ipc::Json::array();
  // An empty table gives an empty JSON array, never null; rows keep the order list_organizations
  // returns.
  for (const auto& o : people::list_organizations(*w)) out.push_back(people::to_json(o));
  return out;
}

ipc::Json organizations_get(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  auto w = pool.writer();
  auto row = people::get_organization(*w, id);
  // An unknown id answers JSON null instead of failing, so callers must test the answer before
  // reading fields.
  return row ? people::to_json(*row) : ipc::Json(nullptr);
}

ipc::Json organizations_create(const Call& c) {
  db::DbPool& pool = c.db();
  // The payload is decoded before the writer is requested, so argument decoding never runs under
  // the lock.
  const auto payload = c.args.get<people::NewOrganization>("payload");
  auto w = pool.writer();
  return people::to_json(people::create_organization(*w, payload));
}

ipc::Json organizations_update(const Call& c) {
  db::DbPool& pool = c.db();
  const auto payload = c.args.get<people::UpdateOrganization>("payload");
  auto w = pool.writer();
  return people::to_json(people::update_organization(*w, payload));
}

ipc::Json organizations_delete(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  auto w = pool.writer();
  people::delete_organization(*w, id);
  return nullptr;
}

}  // namespace

void register_organizations_commands(CommandTable& table) {
  table.add("organizations_list", organizations_list);
  table.add("organizations_get", organizations_get);
  table.add("organizations_create", organizations_create);
  table.add("organizations_update", organizations_update);
  table.add("organizations_delete", organizations_delete);
}

}  // namespace tessary
