/*
 * Decodes the arguments of the file-browser commands into an options struct or plain lists, runs
 * the matching jobs function through on_blocking_pool under a join label, and turns its result
 * into JSON. Commands that touch the database take the pool reference from the call before the
 * task starts, and the task captures it and the options by reference. register_file_ops_commands
 * binds each handler to its command name.
 */
#include "commands/file_ops.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/blocking_task.h"
#include "core/error.h"
#include "core/log.h"
#include "exif/exiftool.h"
#include "jobs/file_ops.h"
#include "jobs/transfer.h"

namespace tessary {
namespace {

// Built once on the first call as a function-local static and shared by every later call.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::target("tessary_desktop_lib::commands::processing");
  return l;
}

// "copy" → false, "move" → true, compared exactly.
bool move_mode(const std::string& mode) {
  if (mode == "copy") return false;
  if (mode == "move") return true;
  // Any other text, such as "Copy" or an empty mode, fails the command before a job runs.
  throw Error(fmt::format("invalid mode: {}", mode));
}

ipc::Json files_transfer(const Call& c) {
  jobs::TransferOptions o;
  o.paths = c.args.get<std::vector<std::string>>("paths");
  o.dest = c.args.get<std::string>("dest");
  o.move = move_mode(c.args.get<std::string>("mode"));
  // A missing applyCrops means false and a missing maxLongEdge becomes 0.
  o.apply_crops = c.args.opt<bool>("applyCrops").value_or(false);
  o.max_long_edge = c.args.opt<std::int64_t>("maxLongEdge").value_or(0);
  // jpeg_quality keeps the TransferOptions default unless the argument is given.
  if (auto q = c.args.opt<std::uint8_t>("jpegQuality")) o.jpeg_quality = *q;
  // The task captures pool and o by reference, so both must outlive it.
  db::DbPool& pool = c.db();
  return jobs::to_json(
      on_blocking_pool(c, "transfer task join", [&] { return jobs::transfer_files(pool, o); }));
}

ipc::Json files_ingest(const Call& c) {
  jobs::IngestOptions o;
  o.paths = c.args.get<std::vector<std::string>>("paths");
  o.target_names = c.args.get<std::vector<std::string>>("targetNames");
  o.dest = c.args.get<std::string>("dest");
  const std::string mode = c.args.get<std::string>("mode");
  const bool apply_xmp = c.args.get<bool>("applyXmp");
  o.xmp_overwrite = c.args.get<bool>("xmpOverwrite");
  o.move = move_mode(mode);
  if (apply_xmp) {
    // A missing ExifTool does not fail the ingest. The warning is logged, o.exiftool keeps its
    // default and the job still runs.
    try {
      o.exiftool = exif::exiftool_path(c.app.resources);
    } catch (const std::exception& e) {
      logger()->warn("ingest: apply_xmp requested but exiftool missing: {}", full_message(e));
    }
  }
  db::DbPool& pool = c.db();
  return jobs::to_json(
      on_blocking_pool(c, "ingest task join", [&] { return jobs::ingest_files(pool, o); }));
}

// Only checks the target names against dest, so no database pool is taken.
ipc::Json files_ingest_check(const Call& c) {
  const auto dest = c.args.get<std::string>("dest");
  const auto names = c.args.get<std::vector<std::string>>("targetNames");
  return on_blocking_pool(c, "ingest check task join",
                          [&] { return ipc::Json(jobs::ingest_clashes(dest, names)); });
}

// paths and targetNames go to rename_batch as two separate lists, and any pairing of them is left
// to that function.
ipc::Json files_rename_batch(const Call& c) {
  const auto paths = c.args.get<std::vector<std::string>>("paths");
  const auto names = c.args.get<std::vector<std::string>>("targetNames");
  db::DbPool& pool = c.db();
  return jobs::to_json(on_blocking_pool(c, "rename task join",
                                        [&] { return jobs::rename_batch(pool, paths, names); }));
}

// Only the path list reaches trash_files, and no database is involved.
ipc::Json files_move_to_trash(const Call& c) {
  const auto paths = c.args.get<std::vector<std::string>>("paths");
  return jobs::to_json(
      on_blocking_pool(c, "trash task join", [&] { return jobs::trash_files(paths); }));
}

}  // namespace

void register_file_ops_commands(CommandTable& table) {
  table.add("files_transfer", files_transfer);
  table.add("files_ingest", files_ingest);
  table.add("files_ingest_check", files_ingest_check);
  table.add("files_rename_batch", files_rename_batch);
  table.add("files_move_to_trash", files_move_to_trash);
}

}  // namespace tessary
