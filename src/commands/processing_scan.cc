/*
 * Exposes the photos of a processing job: two scans that add files to a job and two reads of what
 * is stored. The scans get the pool, not a writer; the reads take the writer themselves and
 * serialize while still holding it, since w lives until return.
 */
#include "commands/processing_scan.h"

#include <cstdint>
#include <string>
#include <vector>

#include "db/pool.h"
#include "jobs/job_photos.h"
#include "jobs/scan.h"

namespace tessary {
namespace {

ipc::Json processing_scan_folder(const Call& c) {
  db::DbPool& pool = c.db();
  const auto job_id = c.args.get<std::int64_t>("jobId");
  const auto folder = c.args.get<std::string>("folder");
  const auto recursive = c.args.get<bool>("recursive");
  // The folder scan needs all three arguments; recursive has no default.
  return jobs::to_json(jobs::scan_folder(pool, job_id, folder, recursive));
}

ipc::Json processing_scan_paths(const Call& c) {
  db::DbPool& pool = c.db();
  const auto job_id = c.args.get<std::int64_t>("jobId");
  const auto paths = c.args.get<std::vector<std::string>>("paths");
  // An explicit path list replaces the folder walk; each path goes to scan_paths as sent.
  return jobs::to_json(jobs::scan_paths(pool, job_id, paths));
}

ipc::Json processing_list_photos(const Call& c) {
  db::DbPool& pool = c.db();
  const auto job_id = c.args.get<std::int64_t>("jobId");
  auto w = pool.writer();
  ipc::Json out = ipc::Json::array();
  // Rows are serialized inside the loop while the writer is still held.
  for (const auto& p : jobs::list_job_photos(*w, job_id)) out.push_back(jobs::to_json(p));
  return out;
}

ipc::Json processing_status_counts(const Call& c) {
  db::DbPool& pool = c.db();
  const auto job_id = c.args.get<std::int64_t>("jobId");
  auto w = pool.writer();
  return jobs::to_json(jobs::status_counts(*w, job_id));
}

}  // namespace

void register_processing_scan_commands(CommandTable& table) {
  table.add("processing_scan_folder", processing_scan_folder);
  table.add("processing_scan_paths", processing_scan_paths);
  table.add("processing_list_photos", processing_list_photos);
  table.add("processing_status_counts", processing_status_counts);
}

}  // namespace tessary
