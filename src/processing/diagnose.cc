/*
 * Re-examines each stored reference of one subject. read_references copies every face_embeddings
 * row of the subject in id order under one writer hold. examine then checks the rows one at a
 * time, and diagnose_subject averages their self-match scores. examine runs a fixed sequence of
 * checks, and the first check that fails sets the row's status and message. A row reaches matched
 * only with a path, an error-free status lookup, a decodable blob, an engine and at least one
 * re-detected face. The engine pointer is read from the app once, so every row of a call uses the
 * same engine.
 */
#include "processing/diagnose.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "app_state.h"
#include "catalog/browse_cache.h"
#include "core/error.h"
#include "db/pool.h"
#include "face/embedding.h"
#include "face/local/loader.h"
#include "face/local/pipeline.h"
#include "ipc/json_number.h"
#include "processing/index_headshots.h"

namespace tessary::processing {
namespace {

// One face_embeddings row copied out of the statement, so the writer hold ends when
// read_references returns, before any re-detection runs.
struct StoredReference {
  std::int64_t id = 0;
  std::optional<std::string> source;
  std::vector<std::uint8_t> blob;
};

std::vector<StoredReference> read_references(db::DbPool& pool, std::int64_t subject_id) {
  std::vector<StoredReference> out;
  auto w = pool.writer();
  SQLite::Statement q(*w,
                      "SELECT id, source_image_path, embedding FROM face_embeddings WHERE "
                      "subject_id = ?1 ORDER BY id ASC");
  q.bind(1, subject_id);
  while (q.executeStep()) {
    StoredReference r;
    r.id = q.getColumn(0).getInt64();
    // A NULL path stays nullopt, which examine reports as missing_path, just as it does an empty
    // path.
    if (!q.getColumn(1).isNull()) r.source = q.getColumn(1).getString();
    const auto blob = q.getColumn(2);
    const auto* bytes = static_cast<const std::uint8_t*>(blob.getBlob());
    // A NULL blob gives a null pointer and leaves blob empty instead of copying from it.
    if (bytes != nullptr) r.blob.assign(bytes, bytes + blob.getBytes());
    out.push_back(std::move(r));
  }
  return out;
}

void fail(EmbeddingDiagnosis& row, std::string status, std::string message) {
  row.status = std::move(status);
  row.error_message = std::move(message);
}

EmbeddingDiagnosis examine(AppState& app, const std::shared_ptr<face::LocalEngine>& engine,
                           const StoredReference& ref) {
  EmbeddingDiagnosis row;
  row.embedding_id = ref.id;
  row.source_image_path = ref.source;
  if (!ref.source || ref.source->empty()) {
    fail(row, "missing_path",
         "No source_image_path stored — this embedding was added without a file reference "
         "(legacy data?).");
    return row;
  }
  // Any error the status lookup reports, whatever its cause, is given as file_missing; the file's
  // type is not looked at.
  std::error_code ec;
  (void)std::filesystem::status(*ref.source, ec);
  if (ec) {
    fail(row, "file_missing", "Source file no longer exists on disk.");
    return row;
  }
  std::vector<float> stored;
  // The blob is decoded before the engine check, so a corrupt blob is reported as such even when
  // no engine is loaded.
  try {
    stored = face::embedding_from_blob(ref.blob);
  } catch (const std::exception& e) {
    fail(row, "error", fmt::format("stored embedding corrupt: {}", full_message(e)));
    return row;
  }
  if (!engine) {
    fail(row, "error", fmt::format("re-detect failed: {}", kNoEngineText));
    return row;
  }
  face::LocalDetectOutput out;
  try {
    // A raw source has no decoder of its own: its preview is what the pipeline reads. The
    // full-image jersey readings would go unused.
    const std::string readable = catalog::preview_path_for_pipeline(app, *ref.source);
    out = face::embed_subject_headshot(*engine, readable, /*skip_full_image_ocr=*/true);
  } catch (const std::exception& e) {
    fail(row, "error", fmt::format("re-detect failed: {}", full_message(e)));
    return row;
  }
  if (out.faces.empty()) {
    fail(row, "no_face", "AuraFace found no face in the source image this time.");
    return row;
  }
  // Only the best face of the re-detection is compared, even when the source holds several faces.
  // The self-match is the cosine similarity of the stored embedding with that face's embedding,
  // and the quality is its detector score.
  const face::LocalFace& best = face::best_face(out.faces);
  row.status = "matched";
  row.self_match_score = face::cosine_similarity(stored, best.embedding);
  row.redetect_quality = best.score;
  return row;
}

ipc::Json f32_or_null(const std::optional<float>& v) {
  return v ? ipc::Json(ipc::json_number(*v)) : ipc::Json(nullptr);
}

}  // namespace

ipc::Json to_json(const EmbeddingDiagnosis& r) {
  ipc::Json j = ipc::Json::object();
  j["embedding_id"] = r.embedding_id;
  j["source_image_path"] = r.source_image_path ? ipc::Json(*r.source_image_path) : ipc::Json();
  j["status"] = r.status;
  j["self_match_score"] = f32_or_null(r.self_match_score);
  // redetect_quality is a double and is written as it is, not through the 32-bit formatting used
  // for the scores.
  j["redetect_quality"] = r.redetect_quality ? ipc::Json(*r.redetect_quality) : ipc::Json();
  j["error_message"] = r.error_message ? ipc::Json(*r.error_message) : ipc::Json();
  return j;
}

ipc::Json to_json(const SubjectDiagnosis& d) {
  ipc::Json j = ipc::Json::object();
  j["subject_id"] = d.subject_id;
  j["embedding_count"] = d.embedding_count;
  j["avg_self_match"] = f32_or_null(d.avg_self_match);
  ipc::Json rows = ipc::Json::array();
  for (const auto& r : d.rows) rows.push_back(to_json(r));
  j["rows"] = std::move(rows);
  return j;
}

SubjectDiagnosis diagnose_subject(AppState& app, db::DbPool& pool, std::int64_t subject_id) {
  const std::shared_ptr<face::LocalEngine> engine = app.engine;
  const std::vector<StoredReference> refs = read_references(pool, subject_id);

  SubjectDiagnosis d;
  d.subject_id = subject_id;
  // embedding_count counts every row, including rows that failed a check.
  d.embedding_count = static_cast<std::int64_t>(refs.size());
  // Only rows with a self-match score enter the average. For example, scores 0.9 and 0.7 plus a
  // no_face row give 1.6 / 2 = 0.8. With no matched row, avg_self_match stays unset and is written
  // as null.
  float sum = 0;
  int matched = 0;
  for (const auto& ref : refs) {
    d.rows.push_back(examine(app, engine, ref));
    if (d.rows.back().self_match_score) {
      sum += *d.rows.back().self_match_score;
      ++matched;
    }
  }
  if (matched > 0) d.avg_self_match = sum / static_cast<float>(matched);
  return d;
}

}  // namespace tessary::processing
