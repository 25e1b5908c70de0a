// Folder indexing: one pass lists a folder's photo files, skips those whose modification
// time is unchanged since they were indexed, reads the others with ExifTool in batches of
// 200 and writes each batch in one transaction, then stamps the folder's root row. A file
// that ExifTool leaves out of its answer fails alone and is tried again by the next pass.
// `launch_sweep` runs one pass over every promoted root, 3 seconds after start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tessary {
struct AppState;
}
namespace tessary::db {
class DbPool;
}

namespace tessary::photo_index {

inline constexpr size_t kLookupChunk = 500;
inline constexpr size_t kReadChunk = 200;
inline constexpr std::chrono::seconds kSweepDelay{3};

struct IndexFolderResult {
  std::string root;
  size_t scanned = 0;
  size_t indexed = 0;
  size_t skipped_unchanged = 0;
  size_t failed = 0;
  bool done = true;
};

nlohmann::ordered_json to_json(const IndexFolderResult& r);

// `index_folder`'s pass: the folder (the whole tree when `recursive`), then the root row
// inserted or refreshed. Fails only when the stored times cannot be looked up.
IndexFolderResult index_folder_pass(db::DbPool& pool, const std::filesystem::path& program,
                                    const std::string& root, bool recursive);

// The sweep's pass over one root: always the whole tree; a root that cannot be reached
// (gone, drive unplugged) gives zero counters and leaves its row alone.
IndexFolderResult sweep_one_root(db::DbPool& pool, const std::filesystem::path& program,
                                 const std::string& root);

// The sweep itself, logging its summary; runs on the calling thread.
void run_launch_sweep(AppState& app);

// Starts the sweep on the worker pool after `delay`; returns at once.
void launch_sweep(AppState& app, std::chrono::milliseconds delay = kSweepDelay);

}  // namespace tessary::photo_index
