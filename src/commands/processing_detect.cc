/*
 * Binds processing_detect_job, which runs processing::detect_job for one job and converts its
 * summary to JSON.
 */
#include "commands/processing_detect.h"

#include <cstdint>

#include "db/pool.h"
#include "processing/detect.h"

namespace tessary {
namespace {

ipc::Json processing_detect_job(const Call& c) {
  db::DbPool& pool = c.db();
  const auto job_id = c.args.get<std::int64_t>("jobId");
  // The claim is built before the run and destroyed on return, so it covers the whole detect_job
  // call.
  const processing::DetectionClaim claim(job_id);
  return processing::to_json(processing::detect_job(pool, c.app, job_id));
}

}  // namespace

void register_processing_detect_commands(CommandTable& table) {
  table.add("processing_detect_job", processing_detect_job);
}

}  // namespace tessary
