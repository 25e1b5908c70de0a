/*
 * Row access for job_photos: lookups by id or by job and path, insert, listing, a tally by status
 * and a status update, plus map_embedding_row for face_embeddings rows and JSON output. Every
 * job_photos SELECT shares one column list, so read_photo can read each field by its fixed
 * position. The functions take a connection the caller already holds and open no transaction of
 * their own.
 */
#include "jobs/job_photos.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <SQLiteCpp/Column.h>
#include "core/error.h"

#include "db/columns.h"
#include "jobs/columns.h"
#include "people/json_fields.h"

namespace tessary::jobs {

using people::or_null;
namespace {

// The order here must match the indexes used in read_photo; adding a column means appending it to
// both.
constexpr const char* kColumns =
    "id, job_id, file_path, file_hash, detected_subject_id, match_confidence, stamped_values, "
    "status, error_message, processed_at, ocr_miss_visible_jersey, excluded_from_calibration";

// Indexes 0 to 11 follow kColumns; the two flag columns at 10 and 11 are read through column_flag.
JobPhoto read_photo(const SQLite::Statement& q) {
  JobPhoto p;
  p.id = db::column_i64(q, 0);
  p.job_id = db::column_i64(q, 1);
  p.file_path = db::column_text(q, 2);
  p.file_hash = db::column_opt_text(q, 3);
  p.detected_subject_id = db::column_opt_i64(q, 4);
  p.match_confidence = column_opt_real(q, 5);
  p.stamped_values = db::column_opt_text(q, 6);
  p.status = db::column_text(q, 7);
  p.error_message = db::column_opt_text(q, 8);
  p.processed_at = db::column_opt_text(q, 9);
  p.ocr_miss_visible_jersey = column_flag(q, 10);
  p.excluded_from_calibration = column_flag(q, 11);
  return p;
}

}  // namespace

std::optional<JobPhoto> get_job_photo(SQLite::Database& conn, std::int64_t id) {
  SQLite::Statement q(conn, fmt::format("SELECT {} FROM job_photos WHERE id = ?1", kColumns));
  q.bind(1, id);
  // An unknown id is not an error here; callers get nullopt.
  if (!q.executeStep()) return std::nullopt;
  return read_photo(q);
}

std::optional<JobPhoto> find_job_photo(SQLite::Database& conn, std::int64_t job_id,
                                       const std::string& path) {
  SQLite::Statement q(
      conn,
      fmt::format("SELECT {} FROM job_photos WHERE job_id = ?1 AND file_path = ?2", kColumns));
  q.bind(1, job_id);
  q.bind(2, path);
  // With no row for that job and path, the result is nullopt.
  if (!q.executeStep()) return std::nullopt;
  return read_photo(q);
}

JobPhoto insert_job_photo(SQLite::Database& conn, std::int64_t job_id, const std::string& path,
                          const std::string& fingerprint) {
  SQLite::Statement q(conn,
                      "INSERT INTO job_photos (job_id, file_path, file_hash) VALUES (?1, ?2, ?3)");
  q.bind(1, job_id);
  q.bind(2, path);
  q.bind(3, fingerprint);
  q.exec();
  // Read back through the last rowid of the same connection, so the result holds every column
  // value stored for the new row, not only the three bound ones.
  auto row = get_job_photo(conn, conn.getLastInsertRowid());
  if (!row) throw Error("photo not found after insert");
  return *row;
}

std::vector<JobPhoto> list_job_photos(SQLite::Database& conn, std::int64_t job_id) {
  // BINARY collation: byte order of the UTF-8 text.
  SQLite::Statement q(
      conn,
      fmt::format("SELECT {} FROM job_photos WHERE job_id = ?1 ORDER BY file_path", kColumns));
  q.bind(1, job_id);
  std::vector<JobPhoto> out;
  while (q.executeStep()) out.push_back(read_photo(q));
  return out;
}

StatusCounts status_counts(SQLite::Database& conn, std::int64_t job_id) {
  SQLite::Statement q(conn,
                      "SELECT status, COUNT(*) FROM job_photos WHERE job_id = ?1 GROUP BY status");
  q.bind(1, job_id);
  StatusCounts c;
  while (q.executeStep()) {
    const std::string status = db::column_text(q, 0);
    const std::int64_t n = db::column_i64(q, 1);
    c.total += n;
    // A status outside the six known ones is counted only in total; e.g. 3 pending, 2 matched and
    // 1 "other" give total 6 while the named fields sum to 5.
    if (status == "pending")
      c.pending = n;
    else if (status == "matched")
      c.matched = n;
    else if (status == "embedded")
      c.embedded = n;
    else if (status == "unmatched")
      c.unmatched = n;
    else if (status == "error")
      c.error = n;
    else if (status == "skipped")
      c.skipped = n;
  }
  return c;
}

void update_job_photo_status(SQLite::Database& conn, std::int64_t photo_id,
                             const std::string& status,
                             const std::optional<std::string>& error_message,
                             const std::optional<std::string>& stamped_values) {
  SQLite::Statement q(conn,
                      "UPDATE job_photos SET status = ?1, error_message = ?2, stamped_values = ?3, "
                      "processed_at = CURRENT_TIMESTAMP WHERE id = ?4");
  q.bind(1, status);
  db::bind_opt(q, 2, error_message);
  db::bind_opt(q, 3, stamped_values);
  q.bind(4, photo_id);
  q.exec();
}

EmbeddingRow map_embedding_row(const SQLite::Statement& q) {
  EmbeddingRow row;
  row.id = db::column_i64(q, 0);
  row.subject_id = db::column_i64(q, 1);
  const SQLite::Column blob = q.getColumn(2);
  // A NULL or text value is rejected through throw_invalid_column rather than being read as bytes.
  if (blob.getType() != SQLITE_BLOB) {
    db::throw_invalid_column(blob.getType(), 2, blob.getName());
  }
  const auto* bytes = static_cast<const std::uint8_t*>(blob.getBlob());
  row.embedding.assign(bytes, bytes + blob.getBytes());
  return row;
}

ipc::Json to_json(const JobPhoto& p) {
  return ipc::Json{{"id", p.id},
                   {"job_id", p.job_id},
                   {"file_path", p.file_path},
                   {"file_hash", or_null(p.file_hash)},
                   {"detected_subject_id", or_null(p.detected_subject_id)},
                   {"match_confidence", or_null(p.match_confidence)},
                   {"stamped_values", or_null(p.stamped_values)},
                   {"status", p.status},
                   {"error_message", or_null(p.error_message)},
                   {"processed_at", or_null(p.processed_at)},
                   {"ocr_miss_visible_jersey", p.ocr_miss_visible_jersey},
                   {"excluded_from_calibration", p.excluded_from_calibration}};
}

// Unknown statuses appear only inside total, as tallied in status_counts.
ipc::Json to_json(const StatusCounts& c) {
  return ipc::Json{{"total", c.total},       {"pending", c.pending},     {"matched", c.matched},
                   {"embedded", c.embedded}, {"unmatched", c.unmatched}, {"error", c.error},
                   {"skipped", c.skipped}};
}

}  // namespace tessary::jobs
