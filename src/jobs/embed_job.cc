/*
 * Writes resolved metadata into a job's tagged photos with ExifTool, records each photo's outcome,
 * reports progress as events and refreshes the catalog for the files it changed. embed_job goes
 * through the photos one at a time. For each one it reads the path, asks the template resolver to
 * stamp the file, records 'embedded' with the stamped values or 'error' with the message, and
 * emits one progress event. embed_on_confirm stamps a single photo after a review confirmation and
 * lets no error out. Every writer guard here is scoped to its own statements.
 */
#include "jobs/embed_job.h"

#include <chrono>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "app_state.h"
#include "catalog/refresh.h"
#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "db/pool.h"
#include "exif/exiftool.h"
#include "jobs/job_photos.h"
#include "platform/process.h"
#include "templates/resolver.h"

namespace tessary::jobs {
namespace {

namespace fs = std::filesystem;

constexpr auto kVersionTimeLimit = std::chrono::seconds(30);

// The photo's stored path; nullopt when the row cannot be read.
std::optional<std::string> photo_path(db::DbPool& pool, std::int64_t photo_id) {
  // Any failure, including taking the writer, reads as a missing row. embed_job then reports an
  // empty path, and embed_on_confirm skips the refresh.
  try {
    auto w = pool.writer();
    SQLite::Statement q(*w, "SELECT file_path FROM job_photos WHERE id = ?1");
    q.bind(1, photo_id);
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Photos of the job with at least one subject, each once, in byte order of their path.
std::vector<std::int64_t> tagged_photos(db::DbPool& pool, std::int64_t job_id) {
  auto w = pool.writer();
  // DISTINCT collapses the one row per subject that the join yields; ordering by id after the path
  // keeps the order fixed when two rows share a path.
  SQLite::Statement q(*w,
                      "SELECT DISTINCT jp.id FROM job_photos jp JOIN photo_subjects ps ON "
                      "ps.photo_id = jp.id WHERE jp.job_id = ?1 ORDER BY jp.file_path, jp.id");
  q.bind(1, job_id);
  std::vector<std::int64_t> ids;
  while (q.executeStep()) ids.push_back(q.getColumn(0).getInt64());
  return ids;
}

void refresh_catalog(AppState& app, const std::vector<std::string>& paths,
                     std::string_view warning) {
  // Refresh failures are logged, never thrown, so a finished job still returns its summary.
  try {
    catalog::catalog_refresh_path(app, paths);
  } catch (const std::exception& e) {
    log::target(kPipelineLogTarget)->warn("{}{}", warning, full_message(e));
  }
}

}  // namespace

ipc::Json to_json(const ProcessingProgress& p) {
  ipc::Json out = ipc::Json::object();
  out["job_id"] = p.job_id;
  out["total"] = p.total;
  out["completed"] = p.completed;
  out["current_path"] = p.current_path;
  out["current_status"] = p.current_status;
  // An absent message is written as JSON null, so the key is always present.
  out["error_message"] = p.error_message ? ipc::Json(*p.error_message) : ipc::Json(nullptr);
  return out;
}

ipc::Json to_json(const EmbedJobSummary& s) {
  ipc::Json out = ipc::Json::object();
  out["total"] = s.total;
  out["embedded"] = s.embedded;
  out["errored"] = s.errored;
  out["skipped"] = s.skipped;
  return out;
}

void emit_processing_progress(AppState& app, const ProcessingProgress& progress) noexcept {
  try {
    app.events.emit(kProcessingProgressEvent, to_json(progress));
  } catch (const std::exception&) {
    // Building the payload failed (out of memory): the event is dropped, as a failed
    // delivery would be.
  }
}

EmbedJobSummary embed_job(AppState& app, db::DbPool& pool, const fs::path& exiftool,
                          std::int64_t job_id) {
  // A failing read of the photo list is not caught here and ends the job before any file is
  // touched.
  const std::vector<std::int64_t> ids = tagged_photos(pool, job_id);
  auto logger = log::target(kPipelineLogTarget);
  constexpr std::string_view kRefreshWarning = "catalog refresh after embed_job failed: ";

  EmbedJobSummary summary;
  summary.total = static_cast<std::int64_t>(ids.size());
  std::vector<std::string> written;  // files changed, for the catalog refresh
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::int64_t id = ids[i];
    const std::string path = photo_path(pool, id).value_or("");
    // completed counts this photo too, so the first event carries 1 and the last carries total.
    ProcessingProgress progress{
        job_id, summary.total, static_cast<std::int64_t>(i) + 1, utf8::lossy(path),
        "",     std::nullopt};

    std::optional<templates::StampedValues> stamped;
    std::string failure;
    try {
      stamped = templates::resolve_and_write_photo(pool, exiftool, id);
    } catch (const std::exception& e) {
      failure = utf8::lossy(full_message(e));  // it names the path, which may not be UTF-8
    }

    if (stamped) {
      // The file has changed whatever happens to its row.
      if (!path.empty()) written.push_back(path);
      try {
        auto w = pool.writer();
        update_job_photo_status(*w, id, "embedded", std::nullopt,
                                templates::stamped_values_to_json(*stamped));
      } catch (const std::exception& e) {
        logger->warn("embed_job {}: recording photo {} as embedded failed: {}", job_id, id,
                     full_message(e));
        // A status that cannot be recorded ends the whole job. The files written so far are
        // refreshed first and then the error is rethrown, so this photo gets no progress event and
        // the remaining photos stay untouched.
        refresh_catalog(app, written, kRefreshWarning);
        throw;
      }
      progress.current_status = "embedded";
      ++summary.embedded;
    } else {
      logger->warn("embed_job {}: photo {} ({}): {}", job_id, id, progress.current_path, failure);
      try {
        auto w = pool.writer();
        update_job_photo_status(*w, id, "error", failure, std::nullopt);
      } catch (const std::exception&) {
        // The event and the count still report the failure.
      }
      progress.current_status = "error";
      progress.error_message = failure;
      ++summary.errored;
    }
    emit_processing_progress(app, progress);
  }

  refresh_catalog(app, written, kRefreshWarning);
  return summary;
}

void embed_on_confirm(db::DbPool& pool, AppState& app, std::int64_t detection_id) noexcept {
  std::optional<std::int64_t> photo_id;
  try {
    auto logger = log::target(kProcessingLogTarget);
    if (pool.writer_held_by_this_thread()) {
      // Taking the writer again would hang the calling review command for good.
      logger->warn("embed-on-confirm for detection {} skipped: called with the writer held",
                   detection_id);
      return;
    }
    fs::path exiftool;
    try {
      exiftool = exif::exiftool_path(app.resources);
    } catch (const std::exception&) {
      return;  // no ExifTool, nothing to write with
    }
    try {
      // The guard ends with this block, so the writer is released before resolve_and_write_photo
      // is handed the pool.
      auto w = pool.writer();
      SQLite::Statement q(*w, "SELECT photo_id FROM face_detections WHERE id = ?1");
      q.bind(1, detection_id);
      // An unknown detection id ends quietly, with nothing logged.
      if (!q.executeStep()) return;
      photo_id = q.getColumn(0).getInt64();
    } catch (const std::exception& e) {
      logger->debug("embed-on-confirm: detection {} not read: {}", detection_id, full_message(e));
      return;
    }

    try {
      templates::resolve_and_write_photo(pool, exiftool, *photo_id);
    } catch (const std::exception& e) {
      logger->warn("embed-on-confirm failed for photo {}: {}", *photo_id, full_message(e));
      return;
    }

    auto path = photo_path(pool, *photo_id);
    if (!path) return;
    try {
      catalog::catalog_refresh_path(app, {*path});
    } catch (const std::exception& e) {
      logger->warn("catalog refresh after embed failed: {}", full_message(e));
    }
  } catch (const std::exception& e) {
    // Whatever else went wrong (out of memory) must not reach the review command.
    try {
      // photo_id is still empty if the failure came before the detection was read, hence the "?".
      log::target(kProcessingLogTarget)
          ->warn("embed-on-confirm failed for photo {}: {}",
                 photo_id ? std::to_string(*photo_id) : "?", full_message(e));
    } catch (...) {
    }
  } catch (...) {
    // Nothing of a failed stamp may reach the review command.
  }
}

std::string exiftool_version(const fs::path& program) {
  platform::ProcessResult r;
  try {
    platform::ProcessOptions opts;
    // The program runs from the given path only, never looked up on the search path.
    opts.search_path = false;
    r = platform::run_process({program.string(), "-ver"}, opts, {}, kVersionTimeLimit);
  } catch (const std::exception& e) {
    // Launch failures are rethrown with the program path added. A run that completes without
    // success gives a fixed message, without its output.
    throw Error::wrap(fmt::format("running {}", program.string()), e);
  }
  if (!r.success()) throw Error("exiftool -ver failed");
  // The output is decoded leniently and trimmed, so surrounding whitespace such as the line end is
  // dropped from the version.
  return std::string(utf8::trim(utf8::lossy(r.out)));
}

}  // namespace tessary::jobs
