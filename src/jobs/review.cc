/*
 * Reads back what detection and review stored for jobs, as the lists and summary of the review
 * screens. list_review_queue and review_source_counts build their SQL from a fixed head plus
 * optional "AND" clauses, then bind positional parameters in the order those clauses were added.
 * job_match_summary runs five counts through count_photos and reads the AWS switch through
 * aws_switch, the only step that catches its own database error. The to_json overloads use the
 * field names as keys and pass optional fields through or_null.
 */
#include "jobs/review.h"

#include <string_view>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "core/log.h"
#include "db/columns.h"
#include "jobs/columns.h"
#include "people/json_fields.h"

namespace tessary::jobs {

using people::or_null;
namespace {

const auto& logger() {
  static const auto l = log::target("tessary_desktop_lib::commands::processing");
  return l;
}

// One count over the job's photos (or every job photo): `select_from` ends where the
// job condition may follow, as " AND jp.job_id = ?1".
std::int64_t count_photos(SQLite::Database& conn, std::string_view select_from,
                          std::optional<std::int64_t> job_id) {
  // Every base query ends in a WHERE clause, "WHERE 1=1" or a real condition, so the job condition
  // can always be appended with AND. For example, job 7 on the total count gives "SELECT COUNT(*)
  // FROM job_photos jp WHERE 1=1 AND jp.job_id = ?1" bound to 7; with no job, every job photo is
  // counted.
  std::string sql(select_from);
  if (job_id) sql += " AND jp.job_id = ?1";
  SQLite::Statement q(conn, sql);
  if (job_id) q.bind(1, *job_id);
  // An aggregate without GROUP BY yields exactly one row even over no photos, so the step's result
  // is not checked and column 0 always holds the count.
  q.executeStep();
  return db::column_i64(q, 0);
}

// Statement 6 of the summary: the job's switch, or whether any job has it on. A job that
// does not exist answers nothing, and the summary then rests on the detections alone.
bool aws_switch(SQLite::Database& conn, std::optional<std::int64_t> job_id) {
  try {
    if (job_id) {
      // COALESCE reads a null switch as off. With a job id, no row means false; without one, the
      // count of jobs whose switch is on decides, so a single such job is enough.
      SQLite::Statement q(conn, "SELECT COALESCE(aws_enabled, 0) FROM jobs WHERE id = ?1");
      q.bind(1, *job_id);
      return q.executeStep() && db::column_i64(q, 0) != 0;
    }
    SQLite::Statement q(conn, "SELECT COUNT(*) FROM jobs WHERE COALESCE(aws_enabled, 0) = 1");
    return q.executeStep() && db::column_i64(q, 0) != 0;
  } catch (const SQLite::Exception& e) {
    logger()->warn("reading the aws switch failed: {}", e.what());
    return false;
  }
}

}  // namespace

std::vector<ReviewQueueItem> list_review_queue(SQLite::Database& conn, const ReviewFilter& filter) {
  // The head ends in "WHERE 1=1" so each optional filter below can be appended as "AND ...". The
  // inner join drops detections whose photo row is missing. The left join keeps unmatched
  // detections, with a null name and external id. The correlated GROUP_CONCAT is null when the
  // photo has no IPTC person rows.
  std::string sql =
      "SELECT fd.id, fd.photo_id, jp.file_path, fd.bbox_x, fd.bbox_y, fd.bbox_w, fd.bbox_h, "
      "fd.quality, fd.matched_subject_id, s.display_name, s.external_id, fd.match_confidence, "
      "fd.match_source, (SELECT GROUP_CONCAT(pip.iptc_name, ', ') FROM photo_iptc_persons pip "
      "WHERE pip.photo_id = fd.photo_id) AS iptc_persons, fd.ocr_miss_visible_jersey, "
      "fd.excluded_from_calibration, fd.ocr_number FROM face_detections fd JOIN job_photos jp ON "
      "jp.id = fd.photo_id LEFT JOIN subjects s ON s.id = fd.matched_subject_id WHERE 1=1";
  if (filter.job_id) sql += " AND jp.job_id = ?";
  if (!filter.engine.empty()) sql += " AND fd.engine = ?";
  if (!filter.sources.empty()) {
    sql += " AND fd.match_source IN (";
    // One placeholder per source: two sources give " AND fd.match_source IN (?,?)".
    for (size_t i = 0; i < filter.sources.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
  }
  // The detection id settles equal confidences, so the order is the same on every call.
  sql += " ORDER BY fd.match_confidence ASC, fd.id ASC";

  SQLite::Statement q(conn, sql);
  // The placeholders are positional "?", so binding must follow the order the clauses were
  // appended: job, engine, sources. For example, job 3, no engine and sources {"a","b"} bind 1→3,
  // 2→"a" and 3→"b".
  int index = 0;
  if (filter.job_id) q.bind(++index, *filter.job_id);
  if (!filter.engine.empty()) q.bind(++index, filter.engine);
  for (const auto& source : filter.sources) q.bind(++index, source);

  std::vector<ReviewQueueItem> out;
  while (q.executeStep()) {
    ReviewQueueItem r;
    r.id = db::column_i64(q, 0);
    r.photo_id = db::column_i64(q, 1);
    r.photo_path = db::column_text(q, 2);
    r.bbox_x = column_real(q, 3);
    r.bbox_y = column_real(q, 4);
    r.bbox_w = column_real(q, 5);
    r.bbox_h = column_real(q, 6);
    r.quality = column_opt_real(q, 7);
    r.matched_subject_id = db::column_opt_i64(q, 8);
    r.matched_subject_name = db::column_opt_text(q, 9);
    r.matched_subject_external_id = db::column_opt_text(q, 10);
    r.match_confidence = column_opt_real(q, 11);
    r.match_source = db::column_text(q, 12);
    r.iptc_persons = db::column_opt_text(q, 13);
    r.ocr_miss_visible_jersey = column_flag(q, 14);
    r.excluded_from_calibration = column_flag(q, 15);
    r.ocr_number = db::column_opt_text(q, 16);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<FaceDetectionRow> list_face_detections(SQLite::Database& conn, std::int64_t photo_id) {
  // The list is in detection id order; an unknown photo gives an empty list.
  SQLite::Statement q(conn,
                      "SELECT id, photo_id, bbox_x, bbox_y, bbox_w, bbox_h, quality, "
                      "matched_subject_id, match_confidence, match_source, created_at FROM "
                      "face_detections WHERE photo_id = ?1 ORDER BY id");
  q.bind(1, photo_id);
  std::vector<FaceDetectionRow> out;
  while (q.executeStep()) {
    FaceDetectionRow r;
    r.id = db::column_i64(q, 0);
    r.photo_id = db::column_i64(q, 1);
    r.bbox_x = column_real(q, 2);
    r.bbox_y = column_real(q, 3);
    r.bbox_w = column_real(q, 4);
    r.bbox_h = column_real(q, 5);
    r.quality = column_opt_real(q, 6);
    r.matched_subject_id = db::column_opt_i64(q, 7);
    r.match_confidence = column_opt_real(q, 8);
    r.match_source = db::column_text(q, 9);
    r.created_at = db::column_text(q, 10);
    out.push_back(std::move(r));
  }
  return out;
}

JobMatchSummary job_match_summary(SQLite::Database& conn, std::optional<std::int64_t> job_id) {
  JobMatchSummary s;
  s.total_photos = count_photos(conn, "SELECT COUNT(*) FROM job_photos jp WHERE 1=1", job_id);
  // A photo counts once however many subject rows it has, and any row counts, whatever its source
  // or the photo's status.
  s.matched_photos = count_photos(
      conn,
      "SELECT COUNT(DISTINCT jp.id) FROM job_photos jp JOIN photo_subjects ps ON ps.photo_id = "
      "jp.id WHERE 1=1",
      job_id);
  s.pending_photos =
      count_photos(conn, "SELECT COUNT(*) FROM job_photos jp WHERE jp.status = 'pending'", job_id);
  // Auto-approved matches per engine, each photo counted once even when it has several such
  // detections.
  s.auraface_matched_photos = count_photos(
      conn,
      "SELECT COUNT(DISTINCT jp.id) FROM job_photos jp JOIN face_detections fd ON fd.photo_id = "
      "jp.id WHERE fd.engine = 'auraface' AND fd.match_source = 'auto_approved' AND "
      "fd.matched_subject_id IS NOT NULL",
      job_id);
  s.aws_matched_photos = count_photos(
      conn,
      "SELECT COUNT(DISTINCT jp.id) FROM job_photos jp JOIN face_detections fd ON fd.photo_id = "
      "jp.id WHERE fd.engine = 'aws' AND fd.match_source = 'auto_approved' AND "
      "fd.matched_subject_id IS NOT NULL",
      job_id);
  const bool switch_on = aws_switch(conn, job_id);
  // The matched count comes from photo_subjects and the pending count from the status column, so
  // one photo can be in both and the difference can go negative. For example, 10 photos with 6
  // matched and 5 pending gives −1, which is stored as 0.
  const std::int64_t rest = s.total_photos - s.matched_photos - s.pending_photos;
  s.scanned_unmatched_photos = rest < 0 ? 0 : rest;
  // AWS matches that are already stored keep this true even when the switch is off.
  s.aws_enabled = switch_on || s.aws_matched_photos > 0;
  return s;
}

std::vector<std::pair<std::string, std::int64_t>> review_source_counts(
    SQLite::Database& conn, std::optional<std::int64_t> job_id) {
  // Same pattern as the queue: a "WHERE 1=1" head, the optional job condition, then grouping. The
  // inner join leaves out detections with no photo row, and each distinct match_source forms one
  // group, sorted by its text.
  std::string sql =
      "SELECT fd.match_source, COUNT(*) FROM face_detections fd JOIN job_photos jp ON jp.id = "
      "fd.photo_id WHERE 1=1";
  if (job_id) sql += " AND jp.job_id = ?";
  sql += " GROUP BY fd.match_source ORDER BY fd.match_source";
  SQLite::Statement q(conn, sql);
  if (job_id) q.bind(1, *job_id);
  std::vector<std::pair<std::string, std::int64_t>> out;
  while (q.executeStep()) out.emplace_back(db::column_text(q, 0), db::column_i64(q, 1));
  return out;
}

// Keys equal the field names; optional fields go through or_null.
ipc::Json to_json(const ReviewQueueItem& r) {
  return ipc::Json{{"id", r.id},
                   {"photo_id", r.photo_id},
                   {"photo_path", r.photo_path},
                   {"bbox_x", r.bbox_x},
                   {"bbox_y", r.bbox_y},
                   {"bbox_w", r.bbox_w},
                   {"bbox_h", r.bbox_h},
                   {"quality", or_null(r.quality)},
                   {"matched_subject_id", or_null(r.matched_subject_id)},
                   {"matched_subject_name", or_null(r.matched_subject_name)},
                   {"matched_subject_external_id", or_null(r.matched_subject_external_id)},
                   {"match_confidence", or_null(r.match_confidence)},
                   {"match_source", r.match_source},
                   {"iptc_persons", or_null(r.iptc_persons)},
                   {"ocr_miss_visible_jersey", r.ocr_miss_visible_jersey},
                   {"excluded_from_calibration", r.excluded_from_calibration},
                   {"ocr_number", or_null(r.ocr_number)}};
}

ipc::Json to_json(const FaceDetectionRow& r) {
  return ipc::Json{{"id", r.id},
                   {"photo_id", r.photo_id},
                   {"bbox_x", r.bbox_x},
                   {"bbox_y", r.bbox_y},
                   {"bbox_w", r.bbox_w},
                   {"bbox_h", r.bbox_h},
                   {"quality", or_null(r.quality)},
                   {"matched_subject_id", or_null(r.matched_subject_id)},
                   {"match_confidence", or_null(r.match_confidence)},
                   {"match_source", r.match_source},
                   {"created_at", r.created_at}};
}

ipc::Json to_json(const JobMatchSummary& s) {
  return ipc::Json{{"total_photos", s.total_photos},
                   {"matched_photos", s.matched_photos},
                   {"scanned_unmatched_photos", s.scanned_unmatched_photos},
                   {"pending_photos", s.pending_photos},
                   {"auraface_matched_photos", s.auraface_matched_photos},
                   {"aws_matched_photos", s.aws_matched_photos},
                   {"aws_enabled", s.aws_enabled}};
}

}  // namespace tessary::jobs
