/*
 * Registers the subject commands. Each decodes its arguments first, then takes the pool's writer
 * and keeps it until the handler returns, including while the result becomes JSON. Create and
 * update answer the subject returned by the people functions, delete answers null, and bulk delete
 * answers the count from people::delete_subjects.
 */
#include "commands/subjects.h"

#include <cstdint>
#include <vector>

#include "db/pool.h"
#include "people/subjects.h"

namespace tessary {
namespace {

ipc::Json subjects_list_by_org(const Call& c) {
  db::DbPool& pool = c.db();
  const auto organization_id = c.args.get<std::int64_t>("organizationId");
  auto w = pool.writer();
  // The whole list goes through a single people to_json call for the returned collection.
  return people::to_json(people::list_subjects_by_org(*w, organization_id));
}

ipc::Json subjects_count(const Call& c) {
  db::DbPool& pool = c.db();
  auto w = pool.writer();
  // The count is answered as a plain JSON number.
  return people::count_subjects(*w);
}

ipc::Json subjects_get(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  auto w = pool.writer();
  auto row = people::get_subject(*w, id);
  // An id that names no subject answers JSON null.
  return row ? people::to_json(*row) : ipc::Json(nullptr);
}

ipc::Json subjects_create(const Call& c) {
  db::DbPool& pool = c.db();
  const auto payload = c.args.get<people::NewSubject>("payload");
  auto w = pool.writer();
  return people::to_json(people::create_subject(*w, payload));
}

ipc::Json subjects_update(const Call& c) {
  db::DbPool& pool = c.db();
  const auto payload = c.args.get<people::UpdateSubject>("payload");
  auto w = pool.writer();
  return people::to_json(people::update_subject(*w, payload));
}

ipc::Json subjects_delete(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  auto w = pool.writer();
  people::delete_subject(*w, id);
  return nullptr;
}

ipc::Json subjects_delete_bulk(const Call& c) {
  db::DbPool& pool = c.db();
  const auto ids = c.args.get<std::vector<std::int64_t>>("ids");
  // An empty list answers at once, without taking the writer or opening a transaction.
  if (ids.empty()) return std::int64_t{0};
  auto w = pool.writer();
  // Answers the count from delete_subjects, in the same integer type as the early zero above.
  return people::delete_subjects(*w, ids);
}

}  // namespace

void register_subjects_commands(CommandTable& table) {
  table.add("subjects_list_by_org", subjects_list_by_org);
  table.add("subjects_count", subjects_count);
  table.add("subjects_get", subjects_get);
  table.add("subjects_create", subjects_create);
  table.add("subjects_update", subjects_update);
  table.add("subjects_delete", subjects_delete);
  table.add("subjects_delete_bulk", subjects_delete_bulk);
}

}  // namespace tessary
