/*
 * Ranks every stored reference against one detection's face and decorates the best top_k. The
 * detection's raw blob is carried out of the first read and decoded afterwards; references are
 * decoded while they are read. rank_candidates works on a ReferenceSet built from the decoded
 * references, and refs is emptied after that. Subject details are looked up only for the
 * candidates that are returned, each through read_subject, which never throws.
 */
#include "jobs/inspection.h"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>

#include <SQLiteCpp/Statement.h>

#include "core/error.h"
#include "db/columns.h"
#include "db/no_rows.h"
#include "db/pool.h"
#include "face/embedding.h"
#include "face/matching.h"
#include "ipc/json_number.h"
#include "jobs/columns.h"
#include "jobs/job_photos.h"
#include "people/json_fields.h"

namespace tessary::jobs {

using people::or_null;

namespace {

struct InspectedDetection {
  std::vector<std::uint8_t> blob;
  std::optional<std::int64_t> matched_subject_id;
  std::optional<double> match_confidence;
};

InspectedDetection read_detection(SQLite::Database& conn, std::int64_t detection_id) {
  SQLite::Statement q(conn,
                      "SELECT embedding, matched_subject_id, match_confidence FROM "
                      "face_detections WHERE id = ?1");
  q.bind(1, detection_id);
  // An unknown id gives the shared no-rows message rather than an empty result.
  if (!q.executeStep()) throw Error(std::string(db::kNoRows));
  InspectedDetection d;
  const SQLite::Column blob = q.getColumn(0);
  const auto* bytes = static_cast<const std::uint8_t*>(blob.getBlob());
  // Bytes are copied out of the statement before it is destroyed; a NULL column gives an empty
  // blob, which the decoder in inspect_detection then rejects.
  d.blob.assign(bytes, bytes + blob.getBytes());
  d.matched_subject_id = db::column_opt_i64(q, 1);
  d.match_confidence = column_opt_real(q, 2);
  return d;
}

// Every reference, decoded; the first that does not decode ends the read.
std::vector<face::Reference> read_references(SQLite::Database& conn) {
  SQLite::Statement q(conn, "SELECT id, subject_id, embedding FROM face_embeddings");
  std::vector<face::Reference> refs;
  while (q.executeStep()) {
    EmbeddingRow row = map_embedding_row(q);
    face::Reference r{row.id, row.subject_id, {}};
    try {
      r.embedding = face::embedding_from_blob(row.embedding);
    } catch (const std::exception& e) {
      // The first undecodable reference aborts the whole inspection; no partial ranking is
      // returned.
      throw face::embedding_corrupt_error(row.id, row.subject_id, e);
    }
    refs.push_back(std::move(r));
  }
  return refs;
}

// Fills the subject's names and staff flag; a missing or unreadable row leaves the
// placeholders of a deleted subject.
void read_subject(SQLite::Database& conn, InspectionCandidate& c) {
  // Placeholders are set before the query, so an unknown subject (early return) and a failed read
  // both leave them.
  c.subject_display_name = kDeletedSubjectName;
  c.subject_external_id = kDeletedSubjectExternalId;
  c.is_staff = false;
  try {
    SQLite::Statement q(conn,
                        "SELECT display_name, external_id, COALESCE(is_staff, 0) FROM subjects "
                        "WHERE id = ?1");
    q.bind(1, c.subject_id);
    if (!q.executeStep()) return;
    // All three columns are read into locals before any field is assigned, so a failure midway
    // cannot mix a real name with placeholder values.
    std::string name = db::column_text(q, 0);
    std::string external_id = db::column_text(q, 1);
    const bool staff = db::column_i64(q, 2) != 0;
    c.subject_display_name = std::move(name);
    c.subject_external_id = std::move(external_id);
    c.is_staff = staff;
  } catch (const std::exception&) {
    // Listed as deleted: the candidate still shows its score and reference.
  }
}

}  // namespace

DetectionInspection inspect_detection(db::DbPool& pool, std::int64_t detection_id,
                                      std::size_t top_k) {
  InspectedDetection detection;
  {
    auto w = pool.writer();
    detection = read_detection(*w, detection_id);
  }
  // Decoded after the writer is released; a bad blob throws before the references are read.
  const std::vector<float> query = face::embedding_from_blob(detection.blob);

  std::vector<face::Reference> refs;
  {
    auto w = pool.writer();
    refs = read_references(*w);
  }
  std::vector<face::MatchCandidate> ranked;
  {
    const face::ReferenceSet set(refs);
    refs.clear();
    ranked = face::rank_candidates(query, set);
  }

  DetectionInspection out;
  out.detection_id = detection_id;
  out.original_match_subject_id = detection.matched_subject_id;
  out.original_match_score = detection.match_confidence;
  // With top_k 0 or no references, n is 0 and the function returns without taking the writer a
  // third time.
  const std::size_t n = std::min(top_k, ranked.size());
  if (n == 0) return out;
  out.candidates.reserve(n);
  auto w = pool.writer();
  for (std::size_t i = 0; i < n; ++i) {
    InspectionCandidate c;
    // Ranks start at 1: ranked[0] becomes rank 1.
    c.rank = static_cast<std::int64_t>(i + 1);
    c.subject_id = ranked[i].subject_id;
    c.embedding_id = ranked[i].embedding_id;
    c.score = ranked[i].score;
    // False whenever the detection has no stored match, because an empty optional never equals an
    // id.
    c.is_original_match = detection.matched_subject_id == c.subject_id;
    read_subject(*w, c);
    out.candidates.push_back(std::move(c));
  }
  return out;
}

ipc::Json to_json(const InspectionCandidate& c) {
  return ipc::Json{{"rank", c.rank},
                   {"subject_id", c.subject_id},
                   {"subject_external_id", c.subject_external_id},
                   {"subject_display_name", c.subject_display_name},
                   {"embedding_id", c.embedding_id},
                   {"score", ipc::json_number(c.score)},
                   {"is_staff", c.is_staff},
                   {"is_original_match", c.is_original_match}};
}

ipc::Json to_json(const DetectionInspection& d) {
  ipc::Json candidates = ipc::Json::array();
  for (const auto& c : d.candidates) candidates.push_back(to_json(c));
  return ipc::Json{{"detection_id", d.detection_id},
                   {"original_match_subject_id", or_null(d.original_match_subject_id)},
                   {"original_match_score", or_null(d.original_match_score)},
                   {"candidates", std::move(candidates)}};
}

}  // namespace tessary::jobs
