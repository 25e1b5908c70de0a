/*
 * Binds two ExifTool-backed commands; each resolves the ExifTool path on the command worker, then
 * awaits its work on the blocking pool before converting the result.
 */
#include "commands/processing_embed.h"

#include <cstdint>

#include "commands/blocking_task.h"
#include "db/pool.h"
#include "exif/exiftool.h"
#include "jobs/embed_job.h"

namespace tessary {
namespace {

ipc::Json processing_embed_job(const Call& c) {
  db::DbPool& pool = c.db();
  const auto job_id = c.args.get<std::int64_t>("jobId");
  // Resolving here means a missing ExifTool fails the command before any blocking task starts.
  const auto program = exif::exiftool_path(c.app.resources);
  return jobs::to_json(on_blocking_pool(
      c, "embed job task join", [&] { return jobs::embed_job(c.app, pool, program, job_id); }));
}

ipc::Json processing_exiftool_version(const Call& c) {
  const auto program = exif::exiftool_path(c.app.resources);
  // The lambda captures program by reference, which holds because on_blocking_pool waits for the
  // task and returns its value.
  return on_blocking_pool(c, "exiftool version task join",
                          [&] { return jobs::exiftool_version(program); });
}

}  // namespace

void register_processing_embed_commands(CommandTable& table) {
  table.add("processing_embed_job", processing_embed_job);
  table.add("processing_exiftool_version", processing_exiftool_version);
}

}  // namespace tessary
