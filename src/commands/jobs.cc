/*
 * Maps each job command to one jobs function run on a held writer connection, then converts the
 * returned job or list to JSON. to_json_array serves the three list commands.
 */
#include "commands/jobs.h"

#include <cstdint>
#include <string>
#include <vector>

#include "db/pool.h"
#include "jobs/jobs.h"

namespace tessary {
namespace {

ipc::Json to_json_array(const std::vector<jobs::Job>& list) {
  ipc::Json out = ipc::Json::array();
  for (const auto& j : list) out.push_back(jobs::to_json(j));
  return out;
}

ipc::Json jobs_create(const Call& c) {
  db::DbPool& pool = c.db();
  const auto payload = c.args.get<jobs::NewJob>("payload");
  auto w = pool.writer();
  // w lives to the end of the function, so the writer is held until the JSON is built.
  return jobs::to_json(jobs::create_job(*w, payload));
}

ipc::Json jobs_update(const Call& c) {
  db::DbPool& pool = c.db();
  const auto payload = c.args.get<jobs::UpdateJob>("payload");
  auto w = pool.writer();
  return jobs::to_json(jobs::update_job(*w, payload));
}

ipc::Json jobs_delete(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  auto w = pool.writer();
  jobs::delete_job(*w, id);
  // Answers null, and whether the id existed is not reported.
  return nullptr;
}

ipc::Json jobs_get(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  auto w = pool.writer();
  auto job = jobs::get_job(*w, id);
  // An unknown id gives null, not an error.
  return job ? jobs::to_json(*job) : ipc::Json(nullptr);
}

ipc::Json jobs_list(const Call& c) {
  db::DbPool& pool = c.db();
  auto w = pool.writer();
  return to_json_array(jobs::list_jobs(*w));
}

ipc::Json jobs_list_by_org(const Call& c) {
  db::DbPool& pool = c.db();
  const auto org_id = c.args.get<std::int64_t>("organizationId");
  auto w = pool.writer();
  return to_json_array(jobs::list_jobs_by_org(*w, org_id));
}

ipc::Json jobs_for_source_folder(const Call& c) {
  db::DbPool& pool = c.db();
  const auto path = c.args.get<std::string>("path");
  auto w = pool.writer();
  // path is passed on exactly as given, with no normalising.
  return to_json_array(jobs::jobs_for_source_folder(*w, path));
}

}  // namespace

void register_jobs_commands(CommandTable& table) {
  table.add("jobs_create", jobs_create);
  table.add("jobs_update", jobs_update);
  table.add("jobs_delete", jobs_delete);
  table.add("jobs_get", jobs_get);
  table.add("jobs_list", jobs_list);
  table.add("jobs_list_by_org", jobs_list_by_org);
  table.add("jobs_for_source_folder", jobs_for_source_folder);
}

}  // namespace tessary
