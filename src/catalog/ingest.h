// Cataloguing a folder tree: the ingest run and its shared state.
//
// A run scans the folder into photo groups, records the drive that holds it, skips the
// groups already catalogued with their current sizes, reads people and keywords with
// ExifTool (400 paths per batch, each batch split over several ExifTool processes running
// at once), lets worker threads ingest the groups (ingest_group.h),
// then removes AppleDouble junk and assets left without files. Progress goes to the UI as
// `catalog-ingest-progress` {phase, done, total, current}.
//
// One catalog task (an ingest or a preview regeneration) runs at a time: the process-wide
// flags below say whether one runs and whether it should stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/photo_groups.h"

namespace tessary {
struct AppState;
}
namespace tessary::db {
class DbPool;
}

namespace tessary::catalog {

inline std::atomic<bool> catalog_task_busy{false};
inline std::atomic<bool> catalog_task_cancel{false};

inline constexpr std::string_view kIngestProgressEvent = "catalog-ingest-progress";
inline constexpr std::string_view kIngestBusyMessage =
    "A catalog ingest is already running — watch the tasks tray.";
inline constexpr size_t kMetadataBatch = 400;
// A batch is split over several ExifTool runs only while each run gets this many paths:
// starting ExifTool costs about as much as reading 20 files.
inline constexpr size_t kMetadataMinPathsPerRun = 25;
inline constexpr uint64_t kIngestProgressEvery = 10;
inline constexpr size_t kErrorListCap = 200;

// Sends {phase, done, total, current}; a failed delivery is ignored.
void emit_ingest_progress(AppState& app, std::string_view phase, uint64_t done, uint64_t total,
                          std::string_view current);

// Processors reported minus 2, kept within 2..8; 4 when the count is unknown (0).
unsigned ingest_worker_count(unsigned processors);

// ExifTool runs at once in the metadata phase: one per processor; 4 when the count is
// unknown (0). The phase is otherwise the only work of the run, so every core may serve it.
unsigned metadata_run_count(unsigned processors);

// A list of messages shared by the workers; entries past the cap are dropped.
class ErrorList {
 public:
  void add(std::string entry);
  std::vector<std::string> take();

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// What one run shares between its scan thread and its workers.
struct IngestRun {
  IngestRun(AppState& app_state, db::DbPool& db_pool) : app(app_state), db(db_pool) {}

  AppState& app;
  db::DbPool& db;
  std::vector<PhotoGroup> groups;                          // read-only once the workers start
  std::vector<char> unchanged;                             // per group
  std::vector<std::vector<std::string>> people, keywords;  // per group

  int64_t volume_id = 0;
  std::string mount_path;
  std::optional<std::string> exiftool;
  uint32_t preview_dim = 0;
  uint8_t preview_quality = 0;

  std::atomic<size_t> next_group{0};
  std::atomic<uint64_t> started{0};
  std::atomic<uint64_t> skipped_unchanged{0}, new_assets{0}, existing_assets{0},
      instances_written{0};
  ErrorList derivative_errors, hash_errors;
};

struct IngestReport {
  std::string root;
  std::string volume_label;
  uint64_t files_seen = 0;
  uint64_t groups = 0;
  uint64_t new_assets = 0;
  uint64_t existing_assets = 0;
  uint64_t instances_written = 0;
  uint64_t skipped_unchanged = 0;
  bool cancelled = false;
  uint64_t orphans_removed = 0;
  std::vector<std::string> derivative_errors;
  std::vector<std::string> hash_errors;
};

nlohmann::ordered_json to_json(const IngestReport& report);

// The whole job, blocking. Throws tessary::Error "not a folder: <root>", a database
// error, or "catalog ingest task join: <reason>" when a worker could not run.
IngestReport run_catalog_ingest(AppState& app, const std::string& root);

// How the metadata phase reads: `batch` paths between progress events and cancel checks,
// each batch split into at most `concurrent_runs` equal slices of at least
// `min_paths_per_run` paths, read by one ExifTool run each, all at once.
struct MetadataPlan {
  size_t batch = kMetadataBatch;
  unsigned concurrent_runs = 1;
  size_t min_paths_per_run = kMetadataMinPathsPerRun;
};

// The metadata phase: people and keywords of every group not marked unchanged, from its
// XMP sidecar or its secondary file, into run.people and run.keywords. Emits ("metadata",
// first index of the batch, paths in all, "") before each batch and stops before a batch
// when the run is cancelled. A failed ExifTool run leaves its slice's groups empty and is
// logged with the slice's first index. Needs run.exiftool.
void read_group_metadata(IngestRun& run, const MetadataPlan& plan);

// One worker thread's loop: takes groups until none is left or the run is cancelled.
void ingest_worker(IngestRun& run);

// `path` relative to the drive's mount path, compared component by component, as text;
// the whole path text when it does not lie below the mount.
std::string path_on_volume(const std::string& path, const std::string& mount_path);

}  // namespace tessary::catalog
