// Stamping a job's tagged photos, and one photo right after a review decision.
//
//   embed_job                 every photo of a job with at least one `photo_subjects` row,
//                             in path order: resolved and written with ExifTool
//                             (templates::resolve_and_write_photo), its outcome recorded
//                             with update_job_photo_status ('embedded' with the stamped
//                             values document, or 'error' with the failure's whole chain),
//                             one `processing-progress` event per photo, and at the end one
//                             catalog refresh for every file written
//   embed_on_confirm          the same write for the photo of one face detection, after a
//                             confirm or reassign; the photo's row is left as it was, and
//                             every failure is only logged
//   exiftool_version          what ExifTool prints for -ver
//
// Locking: the writer lock is taken for each short step (the selection, a path read, a
// status update) and never held while ExifTool runs, the catalog is refreshed or an event
// goes out. Call everything here with no lock held. Two embed jobs of one job may run at
// once: ExifTool replaces each file whole, so the last writer wins without a torn file, and
// each row holds the outcome of whichever job recorded it last.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/payload.h"

namespace tessary {
struct AppState;
}
namespace tessary::db {
class DbPool;
}

namespace tessary::jobs {

inline constexpr std::string_view kPipelineLogTarget = "tessary_desktop_lib::processing::pipeline";
inline constexpr std::string_view kProcessingLogTarget =
    "tessary_desktop_lib::commands::processing";
inline constexpr std::string_view kProcessingProgressEvent = "processing-progress";

// The payload of `processing-progress`, sent once per photo.
struct ProcessingProgress {
  std::int64_t job_id = 0;
  std::int64_t total = 0;      // photos the job takes up
  std::int64_t completed = 0;  // finished so far, this one included
  std::string current_path;    // empty when the row could not be read
  std::string current_status;  // "embedded" or "error"
  std::optional<std::string> error_message;
};

struct EmbedJobSummary {
  std::int64_t total = 0;
  std::int64_t embedded = 0;
  std::int64_t errored = 0;
  std::int64_t skipped = 0;  // always 0: every photo taken up is written or failed
};

ipc::Json to_json(const ProcessingProgress& p);
ipc::Json to_json(const EmbedJobSummary& s);

// Sends `processing-progress` to every web view; a failed delivery is dropped.
void emit_processing_progress(AppState& app, const ProcessingProgress& progress) noexcept;

// Runs the embed job of `job_id` with the ExifTool program at `exiftool`, one photo after
// another on the calling thread. A photo that fails is recorded and the job goes on.
// Throws the database's error when the selection fails, and ends early with the database's
// error when recording 'embedded' fails; in that case the photos written so far (that one
// included) are refreshed in the catalog first, since their files changed.
EmbedJobSummary embed_job(AppState& app, db::DbPool& pool, const std::filesystem::path& exiftool,
                          std::int64_t job_id);

// Rewrites the metadata of the photo that face detection `detection_id` belongs to and
// refreshes that file in the catalog. Takes the writer lock itself: call with no lock held.
// Without ExifTool, or for an unknown detection, it does nothing; every other failure is
// logged as a warning and swallowed. The photo's `job_photos` row is never written.
void embed_on_confirm(db::DbPool& pool, AppState& app, std::int64_t detection_id) noexcept;

// The version text ExifTool prints for "-ver", trimmed, invalid UTF-8 replaced. Throws
// tessary::Error "running {program}" (over the cause) when it cannot be started, and
// "exiftool -ver failed" when it exits unsuccessfully or is killed at the time limit.
std::string exiftool_version(const std::filesystem::path& program);

}  // namespace tessary::jobs
