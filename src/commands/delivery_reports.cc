/*
 * Exports delivery sends as CSV files, builds two per-organization reports from single SQL
 * statements, and writes caller-supplied tables as CSV. The exports load their sends on the writer
 * connection inside a try block. That block ends before the file is written, and load failures are
 * rewrapped with context. The reports step through one statement and copy columns by position into
 * JSON objects. reports_write_csv builds the whole CSV text in memory, then hands it to
 * write_file_atomically in one call.
 */
#include "commands/delivery_reports.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "catalog/atomic_file.h"
#include "core/error.h"
#include "db/pool.h"
#include "delivery/csv_files.h"
#include "delivery/send_log.h"

namespace tessary {
namespace {

ipc::Json path_result(const std::string& path) {
  return ipc::Json{{"path", path}};
}

ipc::Json delivery_csv_export_for_send(const Call& c) {
  const auto id = c.args.get<std::int64_t>("sendId");
  const auto output = c.args.get<std::string>("outputPath");
  std::optional<delivery::FtpSend> send;
  try {
    // The writer lives only inside the try block, so it is released before the file is written.
    auto w = c.db().writer();
    send = delivery::get_ftp_send(*w, id);
  } catch (const std::exception& e) {
    // Load failures are rewrapped with the id, e.g. "loading send 7". A send that simply does not
    // exist is reported separately below, as "send 7 not found".
    throw Error::wrap(fmt::format("loading send {}", id), e);
  }
  if (!send) throw Error(fmt::format("send {} not found", id));
  // The single send goes through the same CSV writer as the range export, as a one-element list.
  delivery::write_delivery_csv(output, {*send});
  return path_result(output);
}

ipc::Json delivery_csv_export_for_range(const Call& c) {
  // Either bound may be absent; an absent bound is passed on as an empty optional.
  const auto from = c.args.opt<std::string>("fromIso");
  const auto to = c.args.opt<std::string>("toIso");
  const auto output = c.args.get<std::string>("outputPath");
  std::vector<delivery::FtpSend> sends;
  try {
    auto w = c.db().writer();
    sends = delivery::list_ftp_sends_in_range(*w, from, to);
  } catch (const std::exception& e) {
    throw Error::wrap("loading sends in range", e);
  }
  delivery::write_delivery_csv(output, sends);
  return path_result(output);
}

// One statement; every face count keeps the detections on the job's own photos.
constexpr const char* kCascadeSql = R"sql(
SELECT j.id, j.external_id, j.name, j.shoot_date, j.status,
  (SELECT COUNT(*) FROM face_detections fd JOIN job_photos p ON p.id = fd.photo_id
     WHERE p.job_id = j.id),
  (SELECT COUNT(*) FROM face_detections fd JOIN job_photos p ON p.id = fd.photo_id
     WHERE p.job_id = j.id AND fd.match_source_cascade = 'adaface_direct'),
  (SELECT COUNT(*) FROM face_detections fd JOIN job_photos p ON p.id = fd.photo_id
     WHERE p.job_id = j.id AND fd.match_source_cascade = 'borderline'),
  (SELECT COUNT(*) FROM face_detections fd JOIN job_photos p ON p.id = fd.photo_id
     WHERE p.job_id = j.id AND fd.match_source_cascade = 'below_floor'),
  COALESCE(j.cascade_aws_calls_made, 0),
  COALESCE(j.cascade_aws_calls_skipped_high, 0),
  COALESCE(j.cascade_aws_calls_skipped_low, 0),
  COALESCE(j.cascade_high_threshold, 0.40),
  COALESCE(j.cascade_low_threshold, 0.30),
  (SELECT COUNT(*) FROM face_detections fd JOIN job_photos p ON p.id = fd.photo_id
     WHERE p.job_id = j.id AND fd.ocr_number IS NOT NULL AND fd.ocr_number <> ''),
  (SELECT COUNT(*) FROM face_detections fd JOIN job_photos p ON p.id = fd.photo_id
     JOIN subjects s ON s.id = fd.matched_subject_id
     WHERE p.job_id = j.id AND fd.ocr_number IS NOT NULL AND fd.ocr_number <> ''
       AND s.jersey_number IS NOT NULL AND s.jersey_number = fd.ocr_number),
  (SELECT COUNT(*) FROM face_detections fd JOIN job_photos p ON p.id = fd.photo_id
     JOIN subjects s ON s.id = fd.matched_subject_id
     WHERE p.job_id = j.id AND fd.ocr_number IS NOT NULL AND fd.ocr_number <> ''
       AND s.jersey_number IS NOT NULL AND s.jersey_number <> fd.ocr_number),
  (SELECT COUNT(*) FROM face_embeddings fe
     WHERE fe.source_image_path LIKE 'alternate:%'
       AND fe.subject_id IN (SELECT ps.subject_id FROM photo_subjects ps
                               JOIN job_photos p ON p.id = ps.photo_id WHERE p.job_id = j.id))
FROM jobs j WHERE j.organization_id = ?1 ORDER BY j.id DESC
)sql";

// Maps SQL NULL to JSON null and any other value to its text.
ipc::Json text_or_null(const SQLite::Column& col) {
  return col.isNull() ? ipc::Json(nullptr) : ipc::Json(col.getString());
}

ipc::Json reports_cascade_stats(const Call& c) {
  const auto org = c.args.get<std::int64_t>("organizationId");
  ipc::Json out = ipc::Json::array();
  auto w = c.db().writer();
  SQLite::Statement q(*w, kCascadeSql);
  q.bind(1, org);
  // Both key arrays must stay in the SELECT's column order. Columns 5 to 11 are four face counts
  // followed by three AWS counters; columns 14 to 17 are the OCR and alternate counts. Inserting a
  // column in the SQL shifts every later index.
  static constexpr const char* kCounts[] = {
      "faces_total",    "faces_adaface_direct",   "faces_borderline",     "faces_below_floor",
      "aws_calls_made", "aws_calls_skipped_high", "aws_calls_skipped_low"};
  static constexpr const char* kTail[] = {"ocr_numbers_read", "ocr_agreed_with_match",
                                          "ocr_disagreed_with_match", "alternates_in_use"};
  while (q.executeStep()) {
    ipc::Json row = ipc::Json::object();
    row["job_id"] = q.getColumn(0).getInt64();
    row["external_id"] = q.getColumn(1).getString();
    row["name"] = q.getColumn(2).getString();
    row["shoot_date"] = text_or_null(q.getColumn(3));
    row["status"] = q.getColumn(4).getString();
    // For example, i = 6 reads column 11 into "aws_calls_skipped_low". The COALESCE in the SQL
    // makes each counter 0 when the job's stored value is NULL.
    for (int i = 0; i < 7; ++i) row[kCounts[i]] = q.getColumn(5 + i).getInt64();
    // The thresholds fall back in the SQL to 0.40 and 0.30 when the job stores none.
    row["cascade_high_threshold"] = q.getColumn(12).getDouble();
    row["cascade_low_threshold"] = q.getColumn(13).getDouble();
    // These are: faces with a non-empty OCR number; those agreeing with, and those differing from,
    // the matched subject's jersey number; and embeddings whose source path starts with
    // "alternate:" for subjects tagged in the job's photos.
    for (int i = 0; i < 4; ++i) row[kTail[i]] = q.getColumn(14 + i).getInt64();
    out.push_back(std::move(row));
  }
  return out;
}

// One statement. The range bounds sit in the join of the jobs, and the counts take only
// the photos whose job passes it, so a report for a period counts that period's photos.
constexpr const char* kPhotosPerSubjectSql = R"sql(
SELECT s.id, s.external_id, s.display_name, s.team_or_group, s.jersey_number, s.is_staff,
  COUNT(DISTINCT CASE WHEN j.id IS NOT NULL THEN p.id END) AS photo_count,
  COUNT(DISTINCT j.id), MAX(j.shoot_date)
FROM subjects s
LEFT JOIN photo_subjects ps ON ps.subject_id = s.id
LEFT JOIN job_photos p ON p.id = ps.photo_id
LEFT JOIN jobs j ON j.id = p.job_id AND j.organization_id = s.organization_id
  AND (?2 IS NULL OR j.shoot_date >= ?2) AND (?3 IS NULL OR j.shoot_date <= ?3)
WHERE s.organization_id = ?1
GROUP BY s.id
ORDER BY photo_count DESC, s.display_name COLLATE NOCASE, s.id
)sql";

// Binding NULL for an absent bound makes the SQL's "?2 IS NULL" or "?3 IS NULL" test true, so that
// side of the range stays open.
void bind_optional(SQLite::Statement& q, int index, const std::optional<std::string>& v) {
  if (v) {
    q.bind(index, *v);
  } else {
    q.bind(index);
  }
}

// Every subject of the organization gets a row, because of the LEFT JOINs. Photos whose job fails
// the range leave j NULL, so the CASE drops them from photo_count. A subject with no photo in
// range therefore shows photo_count 0, job_count 0 and a null last_seen. COUNT DISTINCT keeps a
// photo from counting twice.
ipc::Json reports_photos_per_subject(const Call& c) {
  const auto org = c.args.get<std::int64_t>("organizationId");
  const auto start = c.args.opt<std::string>("startDate");
  const auto end = c.args.opt<std::string>("endDate");
  ipc::Json out = ipc::Json::array();
  auto w = c.db().writer();
  SQLite::Statement q(*w, kPhotosPerSubjectSql);
  q.bind(1, org);
  bind_optional(q, 2, start);
  bind_optional(q, 3, end);
  while (q.executeStep()) {
    ipc::Json row = ipc::Json::object();
    row["subject_id"] = q.getColumn(0).getInt64();
    row["external_id"] = q.getColumn(1).getString();
    row["display_name"] = q.getColumn(2).getString();
    row["team_or_group"] = text_or_null(q.getColumn(3));
    row["jersey_number"] = text_or_null(q.getColumn(4));
    // is_staff is stored as an integer; any nonzero value becomes true.
    row["is_staff"] = q.getColumn(5).getInt64() != 0;
    row["photo_count"] = q.getColumn(6).getInt64();
    row["job_count"] = q.getColumn(7).getInt64();
    row["last_seen"] = text_or_null(q.getColumn(8));
    out.push_back(std::move(row));
  }
  return out;
}

ipc::Json reports_write_csv(const Call& c) {
  const auto path = c.args.get<std::string>("path");
  const auto header = c.args.get<std::vector<std::string>>("header");
  const auto rows = c.args.get<std::vector<std::vector<std::string>>>("rows");
  // An empty path is rejected after the arguments are decoded but before any text is built.
  if (path.empty()) throw Error("CSV path is empty");
  std::string text;
  // The header is always the first line, even when rows is empty.
  delivery::write_csv_row(text, header);
  for (const auto& r : rows) delivery::write_csv_row(text, r);
  try {
    catalog::write_file_atomically(path, text);
  } catch (const std::exception& e) {
    // Write failures are rewrapped with the target path, e.g. "writing CSV to out.csv".
    throw Error::wrap(fmt::format("writing CSV to {}", path), e);
  }
  return nullptr;
}

}  // namespace

void register_delivery_report_commands(CommandTable& table) {
  table.add("delivery_csv_export_for_send", delivery_csv_export_for_send);
  table.add("delivery_csv_export_for_range", delivery_csv_export_for_range);
  table.add("reports_cascade_stats", reports_cascade_stats);
  table.add("reports_photos_per_subject", reports_photos_per_subject);
  table.add("reports_write_csv", reports_write_csv);
}

}  // namespace tessary
