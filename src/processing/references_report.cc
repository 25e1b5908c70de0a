/*
 * Summarises one job's match_shadow_log, where each row compares an old and a new match for a
 * detection, and judges whether detections may become extra reference embeddings. reference_report
 * runs six counts, then a capped list of disagreements, then statistics for subjects holding
 * alternate references. reference_eligibility checks each detection in order: a matched subject,
 * not already a reference, then the reference gate. All queries run on the caller's connection
 * without opening a transaction.
 */
#include "processing/references_report.h"

#include <exception>

#include <SQLiteCpp/Statement.h>

#include "core/error.h"
#include "db/columns.h"
#include "face/embedding.h"
#include "jobs/columns.h"
#include "people/json_fields.h"
#include "processing/review_actions.h"

namespace tessary::processing {

using jobs::column_opt_real;
using people::or_null;
namespace {

// One count over the job's log rows; `condition` follows "WHERE job_id = ?1".
std::int64_t count_rows(SQLite::Database& conn, std::int64_t job_id, std::string_view condition) {
  // condition is appended to the SQL text, so only the fixed fragments below are passed.
  SQLite::Statement q(conn, std::string("SELECT COUNT(*) FROM match_shadow_log WHERE job_id = ?1") +
                                std::string(condition));
  q.bind(1, job_id);
  // COUNT(*) always returns one row, so the single step reads it.
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// Comparisons on NULL are never true, so a row with a NULL source or subject counts in
// none of the three kinds.
constexpr std::string_view kOldOnly = " AND old_source <> 'unmatched' AND new_source = 'unmatched'";
// Rows unmatched on both sides fall in none of the three kinds.
constexpr std::string_view kNewOnly = " AND new_source <> 'unmatched' AND old_source = 'unmatched'";
constexpr std::string_view kSubjectChanged =
    " AND old_source <> 'unmatched' AND new_source <> 'unmatched' AND "
    "old_subject_id <> new_subject_id";

// Rows with agree = 0, largest score gap first with a NULL score taken as 0, e.g. old 0.8 and new
// NULL (gap 0.8) sort ahead of 0.5 and 0.3 (gap 0.2); ties go by row id. The inner join drops rows
// whose photo is gone; the left joins leave a missing subject's name NULL.
constexpr const char* kDisagreementsSql =
    "SELECT l.detection_id, jp.file_path, so.display_name, l.old_score, l.old_source, "
    "sn.display_name, l.new_score, l.new_source FROM match_shadow_log l "
    "JOIN job_photos jp ON jp.id = l.photo_id "
    "LEFT JOIN subjects so ON so.id = l.old_subject_id "
    "LEFT JOIN subjects sn ON sn.id = l.new_subject_id "
    "WHERE l.job_id = ?1 AND l.agree = 0 "
    "ORDER BY abs(coalesce(l.old_score, 0) - coalesce(l.new_score, 0)) DESC, l.id "
    "LIMIT ?2";

// Per subject, counts rows whose source is NULL or lacks the 'alternate:' prefix as headshots and
// prefixed rows as alternates; HAVING keeps subjects with at least one alternate. The subqueries
// count this job's rows where the subject was the old or the new match.
constexpr const char* kReferenceSubjectsSql =
    "SELECT s.id, s.display_name, "
    "sum(fe.source_image_path IS NULL OR fe.source_image_path NOT LIKE 'alternate:%'), "
    "sum(fe.source_image_path LIKE 'alternate:%') AS alternates, "
    "(SELECT count(*) FROM match_shadow_log l WHERE l.job_id = ?1 AND l.old_subject_id = s.id "
    "AND l.old_source <> 'unmatched'), "
    "(SELECT count(*) FROM match_shadow_log l WHERE l.job_id = ?1 AND l.new_subject_id = s.id "
    "AND l.new_source <> 'unmatched') "
    "FROM subjects s JOIN face_embeddings fe ON fe.subject_id = s.id "
    "GROUP BY s.id, s.display_name HAVING alternates > 0 ORDER BY alternates DESC, s.id";

}  // namespace

ipc::Json to_json(const LabsStatus& s) {
  return ipc::Json{{"references_v2", s.references_v2}};
}

ipc::Json to_json(const ReferenceDisagreement& d) {
  return ipc::Json{{"detection_id", or_null(d.detection_id)},
                   {"photo_path", d.photo_path},
                   {"old_subject_name", or_null(d.old_subject_name)},
                   {"old_score", or_null(d.old_score)},
                   {"old_source", or_null(d.old_source)},
                   {"new_subject_name", or_null(d.new_subject_name)},
                   {"new_score", or_null(d.new_score)},
                   {"new_source", or_null(d.new_source)}};
}

ipc::Json to_json(const ReferenceSubjectStats& s) {
  return ipc::Json{{"subject_id", s.subject_id}, {"display_name", s.display_name},
                   {"headshots", s.headshots},   {"alternates", s.alternates},
                   {"old_wins", s.old_wins},     {"new_wins", s.new_wins}};
}

ipc::Json to_json(const ReferenceReport& r) {
  ipc::Json disagreements = ipc::Json::array();
  for (const auto& d : r.disagreements) disagreements.push_back(to_json(d));
  ipc::Json subjects = ipc::Json::array();
  for (const auto& s : r.reference_subjects) subjects.push_back(to_json(s));
  return ipc::Json{{"job_id", r.job_id},
                   {"labs_enabled", r.labs_enabled},
                   {"faces_scored", r.faces_scored},
                   {"agree", r.agree},
                   {"disagree", r.disagree},
                   {"old_only", r.old_only},
                   {"new_only", r.new_only},
                   {"subject_changed", r.subject_changed},
                   {"disagreements", std::move(disagreements)},
                   {"reference_subjects", std::move(subjects)}};
}

ipc::Json to_json(const ReferenceEligibility& e) {
  return ipc::Json{
      {"detection_id", e.detection_id}, {"eligible", e.eligible}, {"reason", or_null(e.reason)}};
}

ReferenceReport reference_report(SQLite::Database& conn, std::int64_t job_id) {
  ReferenceReport r;
  r.job_id = job_id;
  r.faces_scored = count_rows(conn, job_id, "");
  r.agree = count_rows(conn, job_id, " AND agree = 1");
  // Derived rather than counted, so any row whose agree is not 1 counts here, e.g. 100 scored and
  // 90 agreeing give 10, while the list below takes only agree = 0.
  r.disagree = r.faces_scored - r.agree;
  r.old_only = count_rows(conn, job_id, kOldOnly);
  r.new_only = count_rows(conn, job_id, kNewOnly);
  r.subject_changed = count_rows(conn, job_id, kSubjectChanged);

  SQLite::Statement dq(conn, kDisagreementsSql);
  dq.bind(1, job_id);
  // Caps the disagreement list; the counts above are not capped.
  dq.bind(2, static_cast<std::int64_t>(kMaxReportedDisagreements));
  while (dq.executeStep()) {
    ReferenceDisagreement d;
    d.detection_id = db::column_opt_i64(dq, 0);
    d.photo_path = db::column_text(dq, 1);
    d.old_subject_name = db::column_opt_text(dq, 2);
    d.old_score = column_opt_real(dq, 3);
    d.old_source = db::column_opt_text(dq, 4);
    d.new_subject_name = db::column_opt_text(dq, 5);
    d.new_score = column_opt_real(dq, 6);
    d.new_source = db::column_opt_text(dq, 7);
    r.disagreements.push_back(std::move(d));
  }

  SQLite::Statement sq(conn, kReferenceSubjectsSql);
  sq.bind(1, job_id);
  while (sq.executeStep()) {
    ReferenceSubjectStats s;
    s.subject_id = db::column_i64(sq, 0);
    s.display_name = db::column_text(sq, 1);
    s.headshots = db::column_i64(sq, 2);
    s.alternates = db::column_i64(sq, 3);
    s.old_wins = db::column_i64(sq, 4);
    s.new_wins = db::column_i64(sq, 5);
    r.reference_subjects.push_back(std::move(s));
  }
  return r;
}

// Returns one result per id in input order, repeating a duplicated id. The first failing check
// sets the reason; eligible is set only when all three checks were reached.
std::vector<ReferenceEligibility> reference_eligibility(SQLite::Database& conn,
                                                        std::span<const std::int64_t> detection_ids,
                                                        std::string_view model_version) {
  std::vector<ReferenceEligibility> out;
  out.reserve(detection_ids.size());
  for (const std::int64_t id : detection_ids) {
    ReferenceEligibility e;
    e.detection_id = id;
    std::optional<DetectionRef> d;
    try {
      d = read_detection(conn, id, /*with_embedding=*/true);
    } catch (const std::exception&) {
      // Missing or unreadable; read_detection logged a database error.
    }
    // An unreadable detection is reported like one with no matched subject.
    if (!d || !d->subject_id) {
      e.reason = std::string(kNoMatchedSubject);
    } else if (find_alternate(conn, *d->subject_id, id)) {
      e.reason = std::string(kAlreadyAReference);
    } else {
      try {
        e.reason =
            face::check_reference_candidate(conn, *d->subject_id, model_version, d->embedding);
      } catch (const std::exception& ex) {
        // A failing gate check becomes the reason, so that detection is reported as not eligible.
        e.reason = ex.what();
      }
      // Eligible exactly when the gate returned no reason.
      e.eligible = !e.reason;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tessary::processing
