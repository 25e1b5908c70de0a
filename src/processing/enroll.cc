/*
 * Enrolls one subject from a folder of photos. enroll_subject_from_folder lists the photos and
 * passes each one, in list order, to enroll_photo. enroll_photo re-detects the faces, keeps the
 * best one and stores its embedding as a new reference, unless the candidate check returns a
 * reason to refuse it. Each photo's outcome is one of four statuses; it is counted into the
 * summary and sent as an enroll-progress event before the next photo starts. A stored reference
 * may also give the subject its first thumbnail. The engine and its model version are read once
 * per call and used for every photo.
 */
#include "processing/enroll.h"

#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "app_state.h"
#include "catalog/browse_cache.h"
#include "catalog/photo_kind.h"
#include "core/error.h"
#include "core/utf8.h"
#include "db/pool.h"
#include "face/embedding.h"
#include "face/local/loader.h"
#include "face/local/pipeline.h"
#include "processing/index_headshots.h"
#include "processing/thumbnails.h"

namespace tessary::processing {
namespace {

constexpr std::string_view kStatusOk = "ok";
constexpr std::string_view kStatusNoFace = "no_face";
constexpr std::string_view kStatusGated = "gated";
constexpr std::string_view kStatusError = "error";

// status is one of the four constants above. message carries the error text or the gating reason,
// and is unset for ok and no_face.
struct PhotoOutcome {
  std::string_view status;
  std::optional<std::string> message;
};

// Stores the accepted reference and reads it back, on the caller's writer hold. Throws
// the database error, or the length error for a blob of the wrong size.
void store_reference(SQLite::Database& conn, std::int64_t subject_id,
                     const std::vector<std::uint8_t>& blob, const std::string& source, double score,
                     const std::string& model_version) {
  // The size is checked before the insert, so a blob of the wrong size never reaches
  // face_embeddings.
  if (blob.size() != face::kEmbeddingBlobBytes) {
    throw Error(
        fmt::format("embedding has {} bytes, expected {}", blob.size(), face::kEmbeddingBlobBytes));
  }
  insert_embedding(conn, subject_id, blob, source, score, model_version);
  SQLite::Statement back(conn,
                         "SELECT id, subject_id, source_image_path, quality_score, created_at FROM "
                         "face_embeddings WHERE id = ?1");
  // Reads back the row just inserted, using the connection's last insert rowid; finding no row
  // throws.
  back.bind(1, conn.getLastInsertRowid());
  if (!back.executeStep()) throw Error("Query returned no rows");
}

// Whether the subject still needs a thumbnail: a failing query, no row, or a null or
// blank path all say yes. A stored path counts even when its file is gone.
bool thumbnail_missing(db::DbPool& pool, std::int64_t subject_id) {
  try {
    auto w = pool.writer();
    SQLite::Statement q(*w, "SELECT thumbnail_path FROM subjects WHERE id = ?1");
    q.bind(1, subject_id);
    if (!q.executeStep() || q.getColumn(0).isNull()) return true;
    return utf8::trim(q.getColumn(0).getString()).empty();
  } catch (const std::exception&) {
    return true;
  }
}

PhotoOutcome enroll_photo(AppState& app, db::DbPool& pool,
                          const std::shared_ptr<face::LocalEngine>& engine,
                          const std::string& model_version, std::int64_t subject_id,
                          const catalog::PhotoPath& photo, const std::string& path_text) {
  // With no engine, every photo of the folder ends as error with kNoEngineText, and nothing is
  // read or stored.
  if (!engine) return {kStatusError, std::string(kNoEngineText)};

  // A raw photo has no decoder of its own: its preview is what the pipeline reads.
  const std::string readable = photo.kind == catalog::PhotoKind::Raw
                                   ? catalog::preview_path_for_pipeline(app, photo.path.native())
                                   : photo.path.native();
  face::LocalDetectOutput out;
  try {
    // The full-image jersey readings would go unused.
    out = face::embed_subject_headshot(*engine, readable, /*skip_full_image_ocr=*/true);
  } catch (const std::exception& e) {
    return {kStatusError, full_message(e)};
  }
  if (out.faces.empty()) return {kStatusNoFace, std::nullopt};

  const face::LocalFace& best = face::best_face(out.faces);
  const std::vector<std::uint8_t> blob = face::embedding_to_blob(best.embedding);
  {
    auto w = pool.writer();
    // A returned reason refuses the candidate: nothing is stored, and the reason becomes the gated
    // message.
    if (auto reason = face::check_reference_candidate(*w, subject_id, model_version, blob)) {
      return {kStatusGated, std::move(*reason)};
    }
    store_reference(*w, subject_id, blob, path_text, best.score, model_version);
  }

  // Only a subject without a usable thumbnail gets one. It is made from the readable file, which
  // for a raw photo is its preview.
  if (thumbnail_missing(pool, subject_id)) {
    try {
      make_subject_thumbnail(app, pool, subject_id, readable);
    } catch (const std::exception&) {
      // The reference is stored; a subject without a thumbnail gets one from a later photo.
    }
  }
  return {kStatusOk, std::nullopt};
}

// A no_face outcome sends a null error_message; a gated outcome sends its reason there.
void emit_progress(AppState& app, std::int64_t subject_id, std::size_t total, std::size_t completed,
                   const std::string& path, const PhotoOutcome& outcome) {
  ipc::Json payload = ipc::Json::object();
  payload["subject_id"] = subject_id;
  payload["total"] = total;
  payload["completed"] = completed;
  payload["current_path"] = path;
  payload["current_status"] = outcome.status;
  payload["error_message"] = outcome.message ? ipc::Json(*outcome.message) : ipc::Json(nullptr);
  app.events.emit("enroll-progress", payload);
}

// Every status other than the three named ones counts as errored. Each photo is counted exactly
// once, so the four counters add up to files_scanned.
void count(FolderEnrollSummary& s, std::string_view status) {
  if (status == kStatusOk) {
    ++s.embeddings_added;
  } else if (status == kStatusNoFace) {
    ++s.no_face;
  } else if (status == kStatusGated) {
    ++s.gated;
  } else {
    ++s.errored;
  }
}

}  // namespace

ipc::Json to_json(const FolderEnrollSummary& s) {
  ipc::Json j = ipc::Json::object();
  j["subject_id"] = s.subject_id;
  j["files_scanned"] = s.files_scanned;
  j["embeddings_added"] = s.embeddings_added;
  j["no_face"] = s.no_face;
  j["errored"] = s.errored;
  j["gated"] = s.gated;
  return j;
}

FolderEnrollSummary enroll_subject_from_folder(AppState& app, db::DbPool& pool,
                                               std::int64_t subject_id, const std::string& folder,
                                               bool recursive) {
  const std::shared_ptr<face::LocalEngine> engine = app.engine;
  const std::string model_version = model_version_of(engine.get());
  const std::vector<catalog::PhotoPath> photos = catalog::list_photo_paths(folder, recursive);

  FolderEnrollSummary summary;
  summary.subject_id = subject_id;
  summary.files_scanned = static_cast<std::int64_t>(photos.size());
  // Photos run one at a time, and completed is 1-based: the event after the last of 3 photos
  // carries completed 3 and total 3.
  for (std::size_t i = 0; i < photos.size(); ++i) {
    // The lossy UTF-8 form of the path serves as both the stored source_image_path and the event's
    // current_path.
    const std::string path_text = utf8::lossy(photos[i].path.native());
    const PhotoOutcome outcome =
        enroll_photo(app, pool, engine, model_version, subject_id, photos[i], path_text);
    count(summary, outcome.status);
    emit_progress(app, subject_id, photos.size(), i + 1, path_text, outcome);
  }
  return summary;
}

}  // namespace tessary::processing
