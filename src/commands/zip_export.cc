/*
 * Implements the zip export command: it reads the file list, output path and metadata flag from
 * the call, attaches any stored crop for each listed path, looks up ExifTool when metadata is
 * wanted, then runs the archive on the blocking pool and answers with the summary as JSON. Empty
 * selections and blank output paths are refused before any database or file work.
 */
#include "commands/zip_export.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "db/pool.h"
#include "delivery/zip_export.h"
#include "exif/exiftool.h"
#include "jobs/crops.h"

namespace tessary {
namespace {

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

ipc::Json zip_export_run(const Call& c) {
  delivery::ZipExportJob job;
  job.file_paths = c.args.get<std::vector<std::string>>("filePaths");
  job.output_path = c.args.get<std::string>("outputPath");
  job.embed_metadata = c.args.get<bool>("embedMetadata");
  if (job.file_paths.empty()) throw Error("no files selected");
  if (blank(job.output_path)) throw Error("output path is empty");
  db::DbPool& pool = c.db();
  for (const auto& path : job.file_paths) {
    // A repeated path whose crop was already found is not looked up again.
    if (job.crops.count(path)) continue;
    if (auto crop = jobs::crop_for_path(pool, path)) job.crops.emplace(path, std::move(*crop));
  }
  if (job.embed_metadata) {
    try {
      job.exiftool = exif::exiftool_path(c.app.resources).string();
    } catch (const std::exception& e) {
      job.exiftool_missing = full_message(e);
    }
  }
  delivery::ZipExportSummary summary;
  try {
    summary =
        c.app.pools.blocking([job = std::move(job)] { return delivery::run_zip_export(job); });
  } catch (const Error& e) {
    // Only the outermost message is rethrown, so the UI sees that text without the cause chain.
    throw Error(e.message());
  } catch (const std::exception& e) {
    throw Error(fmt::format("zip task join: {}", e.what()));
  }
  return delivery::to_json(summary);
}

}  // namespace

void register_zip_export_commands(CommandTable& table) {
  table.add("zip_export_run", zip_export_run);
}

}  // namespace tessary
