/*
 * Writes and reads the subjects that were set by hand on job photos. replace_photo_subjects does
 * the delete and the inserts in one deferred transaction. set_photo_subjects then sets the photo's
 * status through update_job_photo_status, outside that transaction, and the bulk form repeats both
 * steps for each photo. The two lists are read-only joins against subjects and jobs.
 */
#include "jobs/tagging.h"

#include <SQLiteCpp/Statement.h>

#include "db/columns.h"
#include "db/transaction.h"
#include "jobs/columns.h"
#include "jobs/job_photos.h"
#include "people/json_fields.h"

namespace tessary::jobs {

using people::or_null;
namespace {

const char* status_for(const std::vector<std::int64_t>& subject_ids) {
  // Any subject at all makes the photo matched; only an empty list sends it back to pending.
  return subject_ids.empty() ? "pending" : "matched";
}

}  // namespace

void replace_photo_subjects(SQLite::Database& conn, std::int64_t photo_id,
                            const std::vector<std::int64_t>& subject_ids) {
  db::DeferredTransaction tx(conn);
  {
    // Deleting first lets the inserts rebuild the set from nothing, so subjects dropped from the
    // list disappear and an empty list leaves no rows.
    SQLite::Statement del(conn, "DELETE FROM photo_subjects WHERE photo_id = ?1");
    del.bind(1, photo_id);
    del.exec();
  }
  SQLite::Statement insert(
      conn, "INSERT INTO photo_subjects (photo_id, subject_id, source) VALUES (?1, ?2, ?3)");
  for (const auto subject_id : subject_ids) {
    // One prepared insert is reused: reset clears the last step before each new row's values are
    // bound.
    insert.reset();
    insert.bind(1, photo_id);
    insert.bind(2, subject_id);
    // confidence is not in the column list, so each row gets whatever default the schema gives
    // that column.
    insert.bind(3, "manual");
    insert.exec();
  }
  tx.commit();
}

void set_photo_subjects(SQLite::Database& conn, std::int64_t photo_id,
                        const std::vector<std::int64_t>& subject_ids) {
  replace_photo_subjects(conn, photo_id, subject_ids);
  update_job_photo_status(conn, photo_id, status_for(subject_ids), std::nullopt, std::nullopt);
}

void set_photo_subjects_bulk(SQLite::Database& conn, const std::vector<std::int64_t>& photo_ids,
                             const std::vector<std::int64_t>& subject_ids) {
  // The subject list is the same for every photo, so the status is chosen once. Each photo still
  // gets its own transaction, and an empty photo list does nothing.
  const std::string status = status_for(subject_ids);
  for (const auto photo_id : photo_ids) {
    replace_photo_subjects(conn, photo_id, subject_ids);
    update_job_photo_status(conn, photo_id, status, std::nullopt, std::nullopt);
  }
}

std::vector<PhotoSubjectRow> list_photo_subjects(SQLite::Database& conn, std::int64_t photo_id) {
  // The inner join leaves out rows whose subject no longer exists.
  SQLite::Statement q(conn,
                      "SELECT ps.id, ps.photo_id, ps.subject_id, ps.confidence, ps.source, "
                      "s.external_id, s.display_name FROM photo_subjects ps JOIN subjects s ON "
                      "s.id = ps.subject_id WHERE ps.photo_id = ?1 ORDER BY s.display_name "
                      "COLLATE NOCASE");
  q.bind(1, photo_id);
  std::vector<PhotoSubjectRow> out;
  while (q.executeStep()) {
    PhotoSubjectRow r;
    r.id = db::column_i64(q, 0);
    r.photo_id = db::column_i64(q, 1);
    r.subject_id = db::column_i64(q, 2);
    r.confidence = column_opt_real(q, 3);
    r.source = db::column_text(q, 4);
    r.subject_external_id = db::column_text(q, 5);
    r.subject_display_name = db::column_text(q, 6);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<SubjectArchiveRow> archive_for_subject(SQLite::Database& conn,
                                                   std::int64_t subject_id) {
  // The inner joins to job_photos and jobs mean a subject row whose photo or job is missing is not
  // listed. SQLite sorts nulls as the smallest value, so DESC puts undated jobs last, and
  // file_path breaks ties within one date.
  SQLite::Statement q(conn,
                      "SELECT jp.id, jp.job_id, jp.file_path, jp.status, jp.processed_at, j.name, "
                      "j.external_id FROM photo_subjects ps JOIN job_photos jp ON jp.id = "
                      "ps.photo_id JOIN jobs j ON j.id = jp.job_id WHERE ps.subject_id = ?1 "
                      "ORDER BY j.shoot_date DESC, jp.file_path");
  q.bind(1, subject_id);
  std::vector<SubjectArchiveRow> out;
  while (q.executeStep()) {
    SubjectArchiveRow r;
    r.photo_id = db::column_i64(q, 0);
    r.job_id = db::column_i64(q, 1);
    r.file_path = db::column_text(q, 2);
    r.status = db::column_text(q, 3);
    r.processed_at = db::column_opt_text(q, 4);
    r.job_name = db::column_text(q, 5);
    r.job_external_id = db::column_text(q, 6);
    out.push_back(std::move(r));
  }
  return out;
}

ipc::Json to_json(const PhotoSubjectRow& r) {
  return ipc::Json{{"id", r.id},
                   {"photo_id", r.photo_id},
                   {"subject_id", r.subject_id},
                   {"confidence", or_null(r.confidence)},
                   {"source", r.source},
                   {"subject_external_id", r.subject_external_id},
                   {"subject_display_name", r.subject_display_name}};
}

ipc::Json to_json(const SubjectArchiveRow& r) {
  return ipc::Json{{"photo_id", r.photo_id},
                   {"job_id", r.job_id},
                   {"file_path", r.file_path},
                   {"status", r.status},
                   {"processed_at", or_null(r.processed_at)},
                   {"job_name", r.job_name},
                   {"job_external_id", r.job_external_id}};
}

}  // namespace tessary::jobs
