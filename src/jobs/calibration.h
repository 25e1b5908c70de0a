// Calibration of the matcher against names the photos already carried.
//
// Flags: a photo or a detection can be left out of the true/false positive and false
// negative counts (`excluded_from_calibration`) and marked as showing a jersey number that
// was not read (`ocr_miss_visible_jersey`, only counted). Each flag is one UPDATE; an id
// that matches nothing changes nothing and is no error. A photo's flag never touches its
// detections' flags, nor the other way round.
//
// The report counts, for one job, the run's on-device ('auraface') detections per band of
// the matcher's best similarity, how many of the matched ones name a person stored for the
// photo in `photo_iptc_persons` (exact, case-sensitive comparison with the subject's
// display name), and the false negatives; then the same for detections of the older remote
// engine ('aws') when the job holds any. Every count is over detection rows (or photo
// rows), so three unmatched faces on a photo with a resolved name are three false
// negatives. The count definitions keep two asymmetries on purpose: a band's `detections`
// looks only at the detection's own exclusion flag, and `aws_detections_excluded` takes
// the size filter while `detections_excluded` does not.
//
// Size filter: with p = the fraction clamped to 0..1 and above 0, the filtered counts keep
// only boxes of at least p times the largest box among the photo's kept on-device
// detections (0 when it has none, so every box passes). p is bound as a parameter, never
// formatted into the SQL text.
//
// All statements of the report run on the connection the caller holds, so the figures
// describe one state of the database; the first failing statement ends the report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc/payload.h"

namespace tessary::jobs {

enum class CalibrationFlag { kExcluded, kOcrMiss };

void set_photo_calibration_flag(SQLite::Database& conn, std::int64_t photo_id, CalibrationFlag flag,
                                bool on);
void set_detection_calibration_flag(SQLite::Database& conn, std::int64_t detection_id,
                                    CalibrationFlag flag, bool on);

struct CalibrationBand {
  std::string band;
  std::int64_t detections = 0;
  std::int64_t tp = 0;
  std::int64_t fp = 0;
};

// The similarity bands, highest first: label and the SQL condition on
// fd.adaface_top_similarity.
struct CalibrationBandRule {
  std::string_view label;
  std::string_view condition;
};
inline constexpr std::array<CalibrationBandRule, 7> kCalibrationBands{{
    {"0.60+", "fd.adaface_top_similarity >= 0.60"},
    {"0.50-0.59", "fd.adaface_top_similarity >= 0.50 AND fd.adaface_top_similarity < 0.60"},
    {"0.40-0.49 auto", "fd.adaface_top_similarity >= 0.40 AND fd.adaface_top_similarity < 0.50"},
    {"0.30-0.39 border", "fd.adaface_top_similarity >= 0.30 AND fd.adaface_top_similarity < 0.40"},
    {"0.20-0.29", "fd.adaface_top_similarity >= 0.20 AND fd.adaface_top_similarity < 0.30"},
    {"< 0.20", "fd.adaface_top_similarity < 0.20"},
    {"null", "fd.adaface_top_similarity IS NULL"},
}};

struct CalibrationReport {
  std::int64_t job_id = 0;
  std::int64_t photos = 0;
  std::int64_t photos_with_iptc = 0;
  std::int64_t detections_total = 0;
  std::int64_t detections_excluded = 0;
  std::vector<CalibrationBand> bands;
  std::int64_t false_negatives = 0;
  std::int64_t false_positives_no_iptc = 0;
  std::int64_t ocr_miss_count = 0;
  std::int64_t photo_ocr_miss_count = 0;
  std::int64_t photo_excluded_count = 0;
  bool aws_present = false;
  std::int64_t aws_detections_total = 0;
  std::int64_t aws_detections_excluded = 0;
  std::int64_t aws_tp = 0;
  std::int64_t aws_fp = 0;
  std::int64_t aws_false_negatives = 0;
  std::int64_t aws_false_positives_no_iptc = 0;
};

// `min_bbox_pct_of_largest`: absent reads as 0; clamped to 0..1. An unknown job gives
// zeros and the seven bands with zeros.
CalibrationReport calibration_report(SQLite::Database& conn, std::int64_t job_id,
                                     std::optional<double> min_bbox_pct_of_largest);

ipc::Json to_json(const CalibrationBand& b);
ipc::Json to_json(const CalibrationReport& r);

}  // namespace tessary::jobs
