/*
 * Re-reads jersey numbers in two steps: select_subjects loads every chosen subject and its
 * headshot path first, then reindex_jersey_numbers runs reindex_subject on each one in
 * display-name order. Each subject goes through a fixed chain of stages: source present, face
 * check on the blocking pool, image decode, jersey OCR and database update. The first stage that
 * fails returns a SubjectOutcome, and its status ends the chain. Each outcome raises one counter
 * of the summary and emits one progress event, so a failing subject never stops the loop.
 */
#include "processing/reindex_ocr.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "app_state.h"
#include "catalog/browse_cache.h"
#include "core/error.h"
#include "core/log.h"
#include "db/pool.h"
#include "face/local/loader.h"
#include "face/local/pipeline.h"
#include "face/ocr.h"
#include "processing/index_headshots.h"

namespace tessary::processing {
namespace {

constexpr std::string_view kStatusUpdated = "updated";
constexpr std::string_view kStatusNoDigits = "no_digits";
constexpr std::string_view kStatusSkipped = "skipped";
constexpr std::string_view kStatusError = "error";

// The headshot of each subject: its earliest reference that names a file (an alternate's
// pseudo-path and an empty path do not), else its thumbnail.
constexpr std::string_view kSelectSql =
    "SELECT s.id, s.display_name, COALESCE( (SELECT fe.source_image_path FROM face_embeddings fe "
    "WHERE fe.subject_id = s.id AND fe.source_image_path IS NOT NULL AND fe.source_image_path <> "
    "'' AND substr(fe.source_image_path, 1, 10) <> 'alternate:' ORDER BY fe.created_at, fe.id "
    "LIMIT 1), s.thumbnail_path) FROM subjects s";
// This is appended only when an organization is given, and only then is ?1 bound; without it the
// query has no parameter.
constexpr std::string_view kOrganizationFilter = " WHERE s.organization_id = ?1";
// The order is case-insensitive, so "alice" sorts before "Bob", and the progress events follow
// this order.
constexpr std::string_view kOrder = " ORDER BY s.display_name COLLATE NOCASE";

// `source` is none when the headshot query's COALESCE yields NULL, and reindex_subject turns that
// into the skipped status.
struct Selected {
  std::int64_t id = 0;
  std::string display_name;
  std::optional<std::string> source;
};

// `status` views one of the kStatus constants, which have static storage, so the view never
// dangles.
struct SubjectOutcome {
  std::string_view status;
  std::optional<std::string> number;
  std::optional<std::string> message;
};

// Every row is read before returning, so the writer is held for the whole selection and released
// before any slow per-subject work starts.
std::vector<Selected> select_subjects(db::DbPool& pool, std::optional<std::int64_t> organization) {
  std::string sql(kSelectSql);
  if (organization) sql += kOrganizationFilter;
  sql += kOrder;
  std::vector<Selected> out;
  auto w = pool.writer();
  SQLite::Statement q(*w, sql);
  if (organization) q.bind(1, *organization);
  while (q.executeStep()) {
    Selected s{q.getColumn(0).getInt64(), q.getColumn(1).getString(), std::nullopt};
    if (!q.getColumn(2).isNull()) s.source = q.getColumn(2).getString();
    out.push_back(std::move(s));
  }
  return out;
}

// Whether the headshot shows a face, run on the blocking pool; `readable` becomes the file
// that was read (the preview of a raw headshot). The message of a failure names its real
// cause; only a missing engine gives the engine text.
std::optional<std::string> face_check_failure(AppState& app, const std::string& source,
                                              std::string& readable, bool& has_face) {
  // The local copy of the shared pointer holds its own reference to the engine for the whole
  // check.
  const std::shared_ptr<face::LocalEngine> engine = app.engine;
  if (!engine) {
    return fmt::format("local face engine unavailable for {} — the on-device models are required",
                       source);
  }
  auto logger = log::target(kReindexLogTarget);
  try {
    // `readable` is written inside the task and read afterwards by reindex_subject, so the file
    // that gets decoded is the file that was checked.
    has_face = app.pools.blocking([&] {
      // A raw headshot has no decoder of its own: its preview is what the pipeline reads.
      readable = catalog::preview_path_for_pipeline(app, source);
      const std::string bytes = face::read_photo_bytes(readable);
      return !face::detect_faces(*engine, bytes, /*skip_full_image_ocr=*/false).faces.empty();
    });
    return std::nullopt;
  } catch (const Error& e) {
    // Error's full() text is both logged and returned as the failure; any other std::exception is
    // reported below as a worker panic.
    logger->warn("reindex: local detect failed for {}: {}", source, e.full());
    return e.full();
  } catch (const std::exception& e) {
    logger->warn("reindex: local detect worker panicked: {}", e.what());
    return fmt::format("local detect worker panicked: {}", e.what());
  }
}

// The first stage that fails decides the outcome: no source means skipped, a missing face or
// number means no_digits, and a detect, decode, OCR or write failure means error.
SubjectOutcome reindex_subject(AppState& app, db::DbPool& pool, const Selected& subject) {
  if (!subject.source) {
    return {kStatusSkipped, std::nullopt,
            "No headshot source available (no embedding source path, no thumbnail)."};
  }
  std::string readable;
  bool has_face = false;
  if (auto failure = face_check_failure(app, *subject.source, readable, has_face)) {
    return {kStatusError, std::nullopt, fmt::format("detect failed: {}", *failure)};
  }
  if (!has_face) return {kStatusNoDigits, std::nullopt, "No face detected in headshot."};

  face::RgbImage image;
  try {
    // This decodes `readable`, not the stored source, so a raw headshot is read through its
    // preview.
    image = decode_by_extension(readable);
  } catch (const std::exception& e) {
    return {kStatusError, std::nullopt, fmt::format("image open failed: {}", full_message(e))};
  }
  std::optional<std::string> number;
  try {
    number = face::read_headshot_jersey(app, image.view());
  } catch (const std::exception& e) {
    return {kStatusError, std::nullopt, fmt::format("OCR error: {}", full_message(e))};
  }
  // Finding no number leaves the stored jersey_number untouched and carries no message.
  if (!number) return {kStatusNoDigits, std::nullopt, std::nullopt};
  try {
    // The writer is taken only for this one update and is released at the end of the try block.
    auto w = pool.writer();
    SQLite::Statement up(
        *w, "UPDATE subjects SET jersey_number = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2");
    up.bind(1, *number);
    up.bind(2, subject.id);
    up.exec();
  } catch (const std::exception& e) {
    return {kStatusError, std::nullopt, fmt::format("DB update failed: {}", full_message(e))};
  }
  return {kStatusUpdated, std::move(number), std::nullopt};
}

ipc::Json text_or_null(const std::optional<std::string>& text) {
  return text ? ipc::Json(*text) : ipc::Json(nullptr);
}

// Each status adds one to exactly one counter, so the four counters sum to total; a status not
// listed here lands in errored.
void count(JerseyReindexSummary& s, std::string_view status) {
  if (status == kStatusUpdated) {
    ++s.updated;
  } else if (status == kStatusNoDigits) {
    ++s.no_digits;
  } else if (status == kStatusSkipped) {
    ++s.skipped_no_source;
  } else {
    ++s.errored;
  }
}

}  // namespace

ipc::Json to_json(const JerseyReindexSummary& s) {
  ipc::Json j = ipc::Json::object();
  j["total"] = s.total;
  j["updated"] = s.updated;
  j["no_digits"] = s.no_digits;
  j["skipped_no_source"] = s.skipped_no_source;
  j["errored"] = s.errored;
  return j;
}

JerseyReindexSummary reindex_jersey_numbers(AppState& app, db::DbPool& pool,
                                            std::optional<std::int64_t> organization_id) {
  const std::vector<Selected> subjects = select_subjects(pool, organization_id);
  JerseyReindexSummary summary;
  summary.total = static_cast<std::int64_t>(subjects.size());
  // Every subject emits one event after its outcome is counted; with three subjects, `completed`
  // goes 1, 2, 3 against a `total` of 3.
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    const Selected& subject = subjects[i];
    const SubjectOutcome outcome = reindex_subject(app, pool, subject);
    count(summary, outcome.status);
    ipc::Json payload = ipc::Json::object();
    payload["total"] = subjects.size();
    payload["completed"] = i + 1;
    payload["current_subject_id"] = subject.id;
    payload["current_display_name"] = subject.display_name;
    payload["status"] = outcome.status;
    payload["new_jersey_number"] = text_or_null(outcome.number);
    payload["error_message"] = text_or_null(outcome.message);
    app.events.emit("reindex-ocr-progress", payload);
  }
  return summary;
}

}  // namespace tessary::processing
