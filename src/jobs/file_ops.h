// The file browser's write operations on photo files: ingest from a card or folder under
// new names (sidecars and indexing included), the clash check before it, renaming a batch
// in place and moving files to the Trash. Paths are handled one after another; a file that
// fails is reported and the batch goes on. Nothing is ever overwritten or deleted without a
// complete copy (jobs/transfer.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ipc/decode.h"
#include "jobs/transfer.h"

namespace tessary::jobs {

struct IngestOptions {
  std::vector<std::string> paths;
  std::vector<std::string> target_names;
  std::string dest;
  bool move = false;
  bool xmp_overwrite = false;
  // The ExifTool program when sidecars are applied and files indexed; none skips both.
  std::optional<std::filesystem::path> exiftool;
};

// Throws "ingest: sources ({}) and target_names ({}) length mismatch" before creating
// anything, or the system's text when `dest` cannot be created.
TransferResult ingest_files(db::DbPool& pool, const IngestOptions& options);

// The positions of the names that already exist in `dest` (following links).
std::vector<std::int64_t> ingest_clashes(const std::string& dest,
                                         const std::vector<std::string>& target_names);

// Throws "rename_batch: sources ({}) and target_names ({}) length mismatch".
TransferResult rename_batch(db::DbPool& pool, const std::vector<std::string>& paths,
                            const std::vector<std::string>& target_names);

struct TrashOutcome {
  std::string source_path;
  bool ok = false;
  std::optional<std::string> error;
};

struct TrashResult {
  std::int64_t total = 0;
  std::int64_t succeeded = 0;
  std::int64_t failed = 0;
  std::vector<TrashOutcome> outcomes;
};

ipc::Json to_json(const TrashResult& r);

// Each path to the Trash; a raw photo's sidecars follow it (a failure there is logged).
TrashResult trash_files(const std::vector<std::string>& paths);

}  // namespace tessary::jobs
