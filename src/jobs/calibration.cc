/*
 * Computes a job's calibration figures with one COUNT query per figure, and sets the two
 * calibration flags on photo and detection rows. Counter holds the connection, job id and size
 * fraction. Each of its count methods appends AND-joined SQL terms from the constants below to a
 * base query scoped to the job. It binds the job id as ?1 and, for filtered counts only, the
 * fraction as ?2. calibration_report combines the terms into the band, false-negative and
 * remote-engine figures.
 */
#include "jobs/calibration.h"

#include <algorithm>
#include <utility>

#include <SQLiteCpp/Statement.h>

#include "db/columns.h"

namespace tessary::jobs {
namespace {

// The terms of the counts, for a detection `fd` of the job's photo `jp`.
constexpr std::string_view kOnDevice = "fd.engine = 'auraface'";
constexpr std::string_view kRemote = "fd.engine = 'aws'";
constexpr std::string_view kKept =
    "fd.excluded_from_calibration = 0 AND jp.excluded_from_calibration = 0";
constexpr std::string_view kMatched = "fd.matched_subject_id IS NOT NULL";
// The display name of the matched subject is one of the photo's stored names, byte for
// byte (COLLATE BINARY whatever collation a column may carry).
constexpr std::string_view kNameHit =
    "EXISTS (SELECT 1 FROM photo_iptc_persons pip JOIN subjects s ON s.id = "
    "fd.matched_subject_id WHERE pip.photo_id = fd.photo_id AND pip.iptc_name = s.display_name "
    "COLLATE BINARY)";
// Needed by the fp counts: a matched face on a photo without stored names cannot be judged wrong,
// so it goes to the no-IPTC counts instead.
constexpr std::string_view kHasNames =
    "EXISTS (SELECT 1 FROM photo_iptc_persons pip WHERE pip.photo_id = fd.photo_id)";
// Only names already resolved to a subject make the photo's unmatched faces count as false
// negatives.
constexpr std::string_view kHasResolvedNames =
    "EXISTS (SELECT 1 FROM photo_iptc_persons pip WHERE pip.photo_id = fd.photo_id AND "
    "pip.resolved_subject_id IS NOT NULL)";
// The size filter, with p bound as ?2.
constexpr std::string_view kSizeFilter =
    " AND fd.bbox_w * fd.bbox_h >= ?2 * COALESCE((SELECT MAX(fd2.bbox_w * fd2.bbox_h) FROM "
    "face_detections fd2 WHERE fd2.photo_id = fd.photo_id AND fd2.engine = 'auraface' AND "
    "fd2.excluded_from_calibration = 0), 0.0)";

enum class Size { kFiltered, kUnfiltered };

// Each count prepares, runs and drops its own statement, so one const Counter serves every figure
// of the report.
class Counter {
 public:
  Counter(SQLite::Database& conn, std::int64_t job_id, double p)
      : conn_(conn), job_id_(job_id), p_(p) {}

  // COUNT(*) over the job's photos that meet `condition` (empty: all of them).
  std::int64_t photos(std::string_view condition) const {
    std::string sql = "SELECT COUNT(*) FROM job_photos WHERE job_id = ?1";
    if (!condition.empty()) (sql += " AND ") += condition;
    return run(sql, false);
  }

  // DISTINCT counts a photo with several stored names once; the join limits the count to this
  // job's photos.
  std::int64_t photos_with_names() const {
    return run(
        "SELECT COUNT(DISTINCT pip.photo_id) FROM photo_iptc_persons pip JOIN job_photos jp ON "
        "jp.id = pip.photo_id WHERE jp.job_id = ?1",
        false);
  }

  // COUNT(*) over the job's detections that meet every term.
  std::int64_t detections(std::initializer_list<std::string_view> terms, Size size) const {
    std::string sql =
        "SELECT COUNT(*) FROM face_detections fd JOIN job_photos jp ON jp.id = fd.photo_id "
        "WHERE jp.job_id = ?1";
    // Terms are appended verbatim, so a term holding OR must bring its own parentheses, as
    // not_matched_hit does.
    for (auto t : terms) (sql += " AND ") += t;
    // Example: with p = 0.5 and a photo whose largest kept on-device box is 100 × 80 = 8000, a 60
    // × 60 = 3600 box fails 3600 >= 4000 and is not counted. Remote detections are compared with
    // that same on-device maximum. A p of 0, or a NaN that std::clamp passed through, fails p_ >
    // 0, so the filter stays off and ?2 stays unbound.
    const bool filtered = size == Size::kFiltered && p_ > 0;
    if (filtered) sql += kSizeFilter;
    return run(sql, filtered);
  }

  bool any_remote() const {
    return run("SELECT EXISTS(SELECT 1 FROM face_detections fd JOIN job_photos jp ON jp.id = "
               "fd.photo_id WHERE jp.job_id = ?1 AND fd.engine = 'aws')",
               false) != 0;
  }

 private:
  // COUNT and EXISTS always return one row, so a single executeStep is enough and column 0 is the
  // figure.
  std::int64_t run(const std::string& sql, bool bind_p) const {
    SQLite::Statement q(conn_, sql);
    q.bind(1, job_id_);
    if (bind_p) q.bind(2, p_);
    q.executeStep();
    return db::column_i64(q, 0);
  }

  SQLite::Database& conn_;
  std::int64_t job_id_;
  double p_;
};

// The table name is spliced into the SQL text, so it must be one of the two fixed names passed
// below; only the values are bound.
void set_flag(SQLite::Database& conn, std::string_view table, std::int64_t id, CalibrationFlag flag,
              bool on) {
  std::string sql = "UPDATE ";
  sql += table;
  sql += flag == CalibrationFlag::kExcluded ? " SET excluded_from_calibration = ?1 WHERE id = ?2"
                                            : " SET ocr_miss_visible_jersey = ?1 WHERE id = ?2";
  SQLite::Statement q(conn, sql);
  q.bind(1, on ? 1 : 0);
  q.bind(2, id);
  q.exec();
}

}  // namespace

void set_photo_calibration_flag(SQLite::Database& conn, std::int64_t photo_id, CalibrationFlag flag,
                                bool on) {
  set_flag(conn, "job_photos", photo_id, flag, on);
}

void set_detection_calibration_flag(SQLite::Database& conn, std::int64_t detection_id,
                                    CalibrationFlag flag, bool on) {
  set_flag(conn, "face_detections", detection_id, flag, on);
}

CalibrationReport calibration_report(SQLite::Database& conn, std::int64_t job_id,
                                     std::optional<double> min_bbox_pct_of_largest) {
  const double p = std::clamp(min_bbox_pct_of_largest.value_or(0.0), 0.0, 1.0);
  const Counter count(conn, job_id, p);
  constexpr auto F = Size::kFiltered;
  constexpr auto U = Size::kUnfiltered;
  const std::string not_hit = "NOT " + std::string(kNameHit);
  const std::string no_names = "NOT " + std::string(kHasNames);
  // This covers faces left unmatched and faces matched to a subject whose name the photo does not
  // carry. A face matched to the wrong subject on a photo with resolved names is therefore counted
  // both in its band's fp and in false_negatives.
  const std::string not_matched_hit =
      "NOT (" + std::string(kMatched) + " AND " + std::string(kNameHit) + ")";

  CalibrationReport r;
  r.job_id = job_id;
  r.photos = count.photos("");
  r.photos_with_iptc = count.photos_with_names();
  r.detections_total = count.detections({kOnDevice}, F);
  // The excluded and OCR-miss detection counts skip the size filter, so a small flagged box still
  // counts here.
  r.detections_excluded = count.detections({kOnDevice, "fd.excluded_from_calibration = 1"}, U);
  r.ocr_miss_count = count.detections({kOnDevice, "fd.ocr_miss_visible_jersey = 1"}, U);
  r.photo_ocr_miss_count = count.photos("ocr_miss_visible_jersey = 1");
  r.photo_excluded_count = count.photos("excluded_from_calibration = 1");

  for (const auto& rule : kCalibrationBands) {
    CalibrationBand b;
    b.band = rule.label;
    // A kept detection on an excluded photo still counts in its band's detections but never in tp
    // or fp.
    b.detections =
        count.detections({kOnDevice, "fd.excluded_from_calibration = 0", rule.condition}, F);
    b.tp = count.detections({kOnDevice, kKept, kMatched, kNameHit, rule.condition}, F);
    b.fp = count.detections({kOnDevice, kKept, kMatched, not_hit, kHasNames, rule.condition}, F);
    r.bands.push_back(std::move(b));
  }
  r.false_negatives = count.detections({kOnDevice, kKept, kHasResolvedNames, not_matched_hit}, F);
  r.false_positives_no_iptc = count.detections({kOnDevice, kKept, kMatched, no_names}, F);

  r.aws_present = count.any_remote();
  // Without remote detections, the aws_* fields keep their zero defaults and their queries never
  // run.
  if (r.aws_present) {
    r.aws_detections_total = count.detections({kRemote}, F);
    r.aws_detections_excluded = count.detections({kRemote, "fd.excluded_from_calibration = 1"}, F);
    r.aws_tp = count.detections({kRemote, kKept, kMatched, kNameHit}, F);
    r.aws_fp = count.detections({kRemote, kKept, kMatched, not_hit, kHasNames}, F);
    r.aws_false_negatives =
        count.detections({kRemote, kKept, kHasResolvedNames, not_matched_hit}, F);
    r.aws_false_positives_no_iptc = count.detections({kRemote, kKept, kMatched, no_names}, F);
  }
  return r;
}

ipc::Json to_json(const CalibrationBand& b) {
  return ipc::Json{{"band", b.band}, {"detections", b.detections}, {"tp", b.tp}, {"fp", b.fp}};
}

// ordered_json writes the fields in this insertion order; the aws_* fields are written even when
// aws_present is false, as zeros.
ipc::Json to_json(const CalibrationReport& r) {
  ipc::Json bands = ipc::Json::array();
  for (const auto& b : r.bands) bands.push_back(to_json(b));
  return ipc::Json{{"job_id", r.job_id},
                   {"photos", r.photos},
                   {"photos_with_iptc", r.photos_with_iptc},
                   {"detections_total", r.detections_total},
                   {"detections_excluded", r.detections_excluded},
                   {"bands", std::move(bands)},
                   {"false_negatives", r.false_negatives},
                   {"false_positives_no_iptc", r.false_positives_no_iptc},
                   {"ocr_miss_count", r.ocr_miss_count},
                   {"photo_ocr_miss_count", r.photo_ocr_miss_count},
                   {"photo_excluded_count", r.photo_excluded_count},
                   {"aws_present", r.aws_present},
                   {"aws_detections_total", r.aws_detections_total},
                   {"aws_detections_excluded", r.aws_detections_excluded},
                   {"aws_tp", r.aws_tp},
                   {"aws_fp", r.aws_fp},
                   {"aws_false_negatives", r.aws_false_negatives},
                   {"aws_false_positives_no_iptc", r.aws_false_positives_no_iptc}};
}

}  // namespace tessary::jobs
