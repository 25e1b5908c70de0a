/*
 * Registers the job-assignment commands. Each one decodes its arguments from the call, then takes
 * the writer connection, passes it to the matching people function and turns the result into JSON.
 */
#include "commands/assignments.h"

#include <cstdint>
#include <vector>

#include "db/pool.h"
#include "people/assignments.h"

namespace tessary {
namespace {

ipc::Json assignments_list_for_job(const Call& c) {
  db::DbPool& pool = c.db();
  // Arguments are decoded before the writer is taken, so a bad argument fails the call without
  // ever holding the connection.
  const auto job_id = c.args.get<std::int64_t>("jobId");
  auto w = pool.writer();
  ipc::Json out = ipc::Json::array();
  // The listing runs on the writer rather than through pool.read, and w stays held until the JSON
  // is built.
  for (const auto& a : people::list_assignments_for_job(*w, job_id)) {
    out.push_back(people::to_json(a));
  }
  return out;
}

ipc::Json assignments_create(const Call& c) {
  db::DbPool& pool = c.db();
  const auto payload = c.args.get<people::NewAssignment>("payload");
  auto w = pool.writer();
  // Answers with the record that create_assignment returns, converted by people::to_json.
  return people::to_json(people::create_assignment(*w, payload));
}

// Every item is read before the writer is taken: one malformed item rejects the whole
// call with nothing written.
ipc::Json assignments_create_bulk(const Call& c) {
  db::DbPool& pool = c.db();
  const auto job_id = c.args.get<std::int64_t>("jobId");
  const auto items = c.args.get<std::vector<people::NewAssignment>>("items");
  auto w = pool.writer();
  // The job id and the whole item list are handed to create_assignments_bulk together, so every
  // item is written under the same writer handle.
  return people::to_json(people::create_assignments_bulk(*w, job_id, items));
}

ipc::Json assignments_update(const Call& c) {
  db::DbPool& pool = c.db();
  const auto payload = c.args.get<people::UpdateAssignment>("payload");
  auto w = pool.writer();
  return people::to_json(people::update_assignment(*w, payload));
}

ipc::Json assignments_delete(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  auto w = pool.writer();
  people::delete_assignment(*w, id);
  // A delete answers with JSON null.
  return nullptr;
}

}  // namespace

// Each string is the command name a call is dispatched under, paired with its body above.
void register_assignments_commands(CommandTable& table) {
  table.add("assignments_list_for_job", assignments_list_for_job);
  table.add("assignments_create", assignments_create);
  table.add("assignments_create_bulk", assignments_create_bulk);
  table.add("assignments_update", assignments_update);
  table.add("assignments_delete", assignments_delete);
}

}  // namespace tessary
