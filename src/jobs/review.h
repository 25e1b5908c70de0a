// What the detection run and the review actions stored for a job, read back for the
// review screens: the review queue of face detections, the detections of one photo, how
// many photos are matched, and the detections per match source. Reads only.
//
// Every operation takes a connection the caller holds (the writer of DbPool) and throws
// the database's own error unchanged; no partial list is returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc/payload.h"

namespace tessary::jobs {

struct ReviewQueueItem {
  std::int64_t id = 0;
  std::int64_t photo_id = 0;
  std::string photo_path;
  double bbox_x = 0, bbox_y = 0, bbox_w = 0, bbox_h = 0;
  std::optional<double> quality;
  std::optional<std::int64_t> matched_subject_id;
  std::optional<std::string> matched_subject_name;
  std::optional<std::string> matched_subject_external_id;
  std::optional<double> match_confidence;
  std::string match_source;
  std::optional<std::string> iptc_persons;  // the photo's IPTC names joined with ", "
  bool ocr_miss_visible_jersey = false;
  bool excluded_from_calibration = false;
  std::optional<std::string> ocr_number;
};

struct ReviewFilter {
  std::optional<std::int64_t> job_id;
  std::vector<std::string> sources;  // empty: every source
  std::string engine;                // empty: every engine
};

struct FaceDetectionRow {
  std::int64_t id = 0;
  std::int64_t photo_id = 0;
  double bbox_x = 0, bbox_y = 0, bbox_w = 0, bbox_h = 0;
  std::optional<double> quality;
  std::optional<std::int64_t> matched_subject_id;
  std::optional<double> match_confidence;
  std::string match_source;
  std::string created_at;
};

struct JobMatchSummary {
  std::int64_t total_photos = 0;
  std::int64_t matched_photos = 0;
  std::int64_t scanned_unmatched_photos = 0;
  std::int64_t pending_photos = 0;
  std::int64_t auraface_matched_photos = 0;
  std::int64_t aws_matched_photos = 0;
  bool aws_enabled = false;
};

// Lowest confidence first (no confidence before any), equal confidences by detection id;
// no limit.
std::vector<ReviewQueueItem> list_review_queue(SQLite::Database& conn, const ReviewFilter& filter);

// A photo's detections by id.
std::vector<FaceDetectionRow> list_face_detections(SQLite::Database& conn, std::int64_t photo_id);

// Over the job's photos, or over every job photo when no job is given. A photo with
// subjects counts as matched whatever their source; `scanned_unmatched_photos` is what
// remains after matched and pending photos, never below 0. `aws_enabled`: the job's switch
// (without a job: any job's), or any photo auto-approved by the 'aws' engine.
JobMatchSummary job_match_summary(SQLite::Database& conn, std::optional<std::int64_t> job_id);

// Detections per match source, by source text.
std::vector<std::pair<std::string, std::int64_t>> review_source_counts(
    SQLite::Database& conn, std::optional<std::int64_t> job_id);

ipc::Json to_json(const ReviewQueueItem& r);
ipc::Json to_json(const FaceDetectionRow& r);
ipc::Json to_json(const JobMatchSummary& s);

}  // namespace tessary::jobs
