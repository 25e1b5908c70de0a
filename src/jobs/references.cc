/*
 * Lists, counts and deletes a subject's reference face embeddings. list_subject_embeddings reads
 * the rows newest first. For each row whose source text starts with kAlternatePrefix, it parses a
 * detection id and looks up that detection's photo path and box. A failed lookup is logged and
 * leaves those fields null rather than failing the listing. to_json emits every field, with absent
 * ones as null.
 */
#include "jobs/references.h"

#include <exception>

#include <SQLiteCpp/Statement.h>

#include "core/log.h"
#include "core/parse_int.h"
#include "db/columns.h"
#include "jobs/columns.h"
#include "people/json_fields.h"
#include "people/team_colors.h"

namespace tessary::jobs {

using people::or_null;

namespace {

// Copies the photo path and box of the alternate reference's detection into `e`; leaves
// them null when the detection cannot be read.
void read_alternate_source(SQLite::Database& conn, SubjectEmbeddingEntry& e) {
  // Errors are caught and logged here, so one unreadable detection never aborts the list.
  try {
    SQLite::Statement q(conn,
                        "SELECT jp.file_path, fd.bbox_x, fd.bbox_y, fd.bbox_w, fd.bbox_h FROM "
                        "face_detections fd JOIN job_photos jp ON jp.id = fd.photo_id WHERE "
                        "fd.id = ?1");
    q.bind(1, *e.detection_id);
    // A detection id with no row leaves the fields null without a log line.
    if (!q.executeStep()) return;
    // All five columns are read into locals before any field is set, so a throw partway leaves the
    // entry unchanged rather than half-filled.
    std::string path = db::column_text(q, 0);
    const double x = column_real(q, 1), y = column_real(q, 2);
    const double w = column_real(q, 3), h = column_real(q, 4);
    e.photo_path = std::move(path);
    e.bbox_x = x;
    e.bbox_y = y;
    e.bbox_w = w;
    e.bbox_h = h;
  } catch (const std::exception& ex) {
    log::target("tessary_desktop_lib::commands::processing")
        ->warn("reading detection {} of reference {} failed: {}", *e.detection_id, e.id, ex.what());
  }
}

}  // namespace

// Absent sources and sources without the prefix give none, as does a rest that parse_i64 does not
// accept.
std::optional<std::int64_t> alternate_detection_id(const std::optional<std::string>& source) {
  if (!source) return std::nullopt;
  const std::string_view s(*source);
  if (s.substr(0, kAlternatePrefix.size()) != kAlternatePrefix) return std::nullopt;
  return parse_i64(s.substr(kAlternatePrefix.size()));
}

std::vector<SubjectEmbeddingEntry> list_subject_embeddings(SQLite::Database& conn,
                                                           std::int64_t subject_id) {
  std::vector<SubjectEmbeddingEntry> out;
  {
    // The block ends this statement before the per-entry detection lookups run on the same
    // connection.
    SQLite::Statement q(conn,
                        "SELECT id, subject_id, source_image_path, quality_score, created_at "
                        "FROM face_embeddings WHERE subject_id = ?1 ORDER BY created_at DESC");
    q.bind(1, subject_id);
    while (q.executeStep()) {
      SubjectEmbeddingEntry e;
      e.id = db::column_i64(q, 0);
      e.subject_id = db::column_i64(q, 1);
      e.source_image_path = db::column_opt_text(q, 2);
      e.quality_score = column_opt_real(q, 3);
      e.created_at = db::column_text(q, 4);
      out.push_back(std::move(e));
    }
  }
  for (auto& e : out) {
    e.detection_id = alternate_detection_id(e.source_image_path);
    // The lookup runs only for entries whose source parsed to a detection id.
    if (e.detection_id) read_alternate_source(conn, e);
  }
  return out;
}

void delete_subject_embedding(SQLite::Database& conn, std::int64_t embedding_id) {
  // Deleting an id that does not exist changes nothing.
  SQLite::Statement q(conn, "DELETE FROM face_embeddings WHERE id = ?1");
  q.bind(1, embedding_id);
  q.exec();
}

std::vector<std::pair<std::int64_t, std::int64_t>> subject_embedding_counts(
    SQLite::Database& conn) {
  // A subject without embeddings gets no pair.
  SQLite::Statement q(conn, "SELECT subject_id, COUNT(*) FROM face_embeddings GROUP BY subject_id");
  return people::collect_id_pairs(q);
}

std::int64_t subject_embedding_count(SQLite::Database& conn, std::int64_t subject_id) {
  SQLite::Statement q(conn, "SELECT COUNT(*) FROM face_embeddings WHERE subject_id = ?1");
  q.bind(1, subject_id);
  // COUNT(*) always yields one row, so the step result needs no check; an unknown subject gives 0.
  q.executeStep();
  return db::column_i64(q, 0);
}

ipc::Json to_json(const SubjectEmbeddingEntry& e) {
  return ipc::Json{{"id", e.id},
                   {"subject_id", e.subject_id},
                   {"source_image_path", or_null(e.source_image_path)},
                   {"quality_score", or_null(e.quality_score)},
                   {"created_at", e.created_at},
                   {"detection_id", or_null(e.detection_id)},
                   {"photo_path", or_null(e.photo_path)},
                   {"bbox_x", or_null(e.bbox_x)},
                   {"bbox_y", or_null(e.bbox_y)},
                   {"bbox_w", or_null(e.bbox_w)},
                   {"bbox_h", or_null(e.bbox_h)}};
}

}  // namespace tessary::jobs
