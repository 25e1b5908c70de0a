// The detection run of one job: every listed photo's faces are found and embedded on the
// local engine, matched against the subjects' reference faces (face/matching.h), stored in
// `face_detections` with the automatic `photo_subjects`, kit colours are sampled below
// approved faces, `detection-progress` is sent after every photo and a summary of counts is
// returned.
//
// Order of a run: the settings, the engine check, then everything the run needs is loaded
// and validated (references with every blob decoded, the jersey, category and cluster maps,
// the job's kit colours); only then is the job reset, in one transaction (its detections
// and photo subjects, manual ones included, go; odd statuses such as 'embedded' become
// 'pending'), and the photos are listed. A run that fails before its first photo therefore
// leaves the job as it was.
//
// Six workers on the blocking pool take the photos in `file_path` order, one photo each at a
// time, and take the next one as soon as they finish; so at most six photos are in flight. A
// worker finds the faces, applies the filters, decides every kept face against the
// references (read once per run, shared read-only) and measures the kit colours of approved
// faces; nothing it calls waits for the blocking pool. Called on the blocking pool itself,
// the run works through the photos one by one on its own thread instead. The run takes the
// results in completion order and stores each on the writer: one transaction for the
// photo's detections, then its photo subjects, colour samples and status. Any failure
// inside a worker becomes that photo's error; the run itself fails only on database errors,
// and then stops the workers, waits for the photos they hold and discards those results.
//
// Log target `tessary_desktop_lib::processing::detect` (kDetectLogTarget).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/setting_values.h"
#include "face/matching.h"
#include "ipc/payload.h"

namespace SQLite {
class Database;
}
namespace tessary {
struct AppState;
}
namespace tessary::db {
class DbPool;
}

namespace tessary::processing {

inline constexpr std::string_view kModelsLoadingMessage =
    "Face models are still loading — give it a moment, then run Pairmark again.";
inline constexpr std::string_view kDetectEngineUnavailable =
    "local engine unavailable — detection requires the on-device models";
inline constexpr std::string_view kDetectionProgressEvent = "detection-progress";
inline constexpr std::size_t kDetectWorkers = 6;

struct DetectSummary {
  std::uint64_t total_photos = 0;
  std::uint64_t processed = 0;
  std::uint64_t errored = 0;
  std::uint64_t faces_total = 0;
  std::uint64_t auto_approved = 0;
  std::uint64_t review = 0;
  std::uint64_t unmatched = 0;
};

ipc::Json to_json(const DetectSummary& s);

// The settings a run reads once at its start. A missing row, NULL or a failed read counts
// as absent; numbers are 32-bit floats parsed exactly as stored, and a value that does not
// parse or is not finite takes the default.
struct DetectSettings {
  std::string inference_mode = "auto";
  face::MatchThresholds thresholds{0.45f, 0.25f, 0.7f, 0.0f, 0.0f};
  float min_bbox_fraction = 0;  // of the photo's largest face area, limited to 0..1; 0: off
  // The disable_… switches: set when absent.
  bool jersey_boost_disabled = true;  // read and logged only
  bool team_color_disabled = true;    // no kit colour samples, no second pass
  bool region_model_disabled = true;  // the dominant colour instead of the region model
  db::MatchScope scope = db::MatchScope::kJob;
};

// Reads every setting of the run but the references experiment's switch.
DetectSettings read_detect_settings(SQLite::Database& conn);

// Runs detection over job `job_id` (see above). Throws tessary::Error with
// kModelsLoadingMessage when no engine is registered, before any change; the database's
// error (SQLite::Exception), or the corrupt-reference error of face/embedding.h, when the
// run cannot go on.
DetectSummary detect_job(db::DbPool& pool, AppState& app, std::int64_t job_id);

// Marks a job's run as going for the claim's lifetime, so a second run of the same job is
// refused instead of interleaving its deletes and inserts with the first. Runs of different
// jobs may overlap.
class DetectionClaim {
 public:
  // Throws tessary::Error "detection is already running for job {}" when a claim on the job
  // is held.
  explicit DetectionClaim(std::int64_t job_id);
  ~DetectionClaim();
  DetectionClaim(const DetectionClaim&) = delete;
  DetectionClaim& operator=(const DetectionClaim&) = delete;

  // Whether a run of the job holds its claim now.
  static bool held(std::int64_t job_id);

 private:
  std::int64_t job_id_;
};

}  // namespace tessary::processing
