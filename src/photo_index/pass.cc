/*
 * Runs one indexing pass over a folder, shared by index_folder_pass and sweep_one_root, which
 * differ only in log prefix and in how the root row is written. run_pass lists the photo files and
 * looks up their stored modification times. It keeps only files whose time differs, is missing or
 * is zero. Those are read with ExifTool in chunks, and each chunk is written in its own
 * transaction, so a failed chunk counts its files as failed without undoing earlier ones. The root
 * row is then stamped with the count of rows below it; run_launch_sweep repeats this for every
 * stored root.
 */
#include "photo_index/pass.h"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "app_state.h"
#include "catalog/photo_kind.h"
#include "core/error.h"
#include "core/log.h"
#include "db/pool.h"
#include "exif/exiftool.h"
#include "exif/read.h"
#include "photo_index/store.h"

namespace tessary::photo_index {
namespace {

// A function-local static, so the log target is created once, on the first call, and shared by
// every later call.
const auto& logger() {
  static const auto l = log::target("tessary_desktop_lib::commands::indexer");
  return l;
}

// The two callers differ in their log wording and in how they write the root row.
struct PassStyle {
  std::string_view prefix;  // "indexer" or "sweep_one_root"
  bool upsert_root;         // insert the root (index_folder) or update an existing row
};

// A file without a modification time maps to 0, which run_pass treats as "always re-read" rather
// than as a real time.
int64_t current_time(const catalog::PhotoFileEntry& f) {
  return f.modified_at ? static_cast<int64_t>(*f.modified_at) : 0;
}

// Returns file_path → stored mtime for the listed files that already have a row; files without one
// are absent. Paths are bound in chunks of kLookupChunk, so 1200 files take three queries with
// 500, 500 and 200 placeholders, keeping each statement's parameter count bounded.
std::unordered_map<std::string, int64_t> stored_times(
    db::DbPool& pool, const std::vector<catalog::PhotoFileEntry>& files) {
  std::unordered_map<std::string, int64_t> out;
  auto conn = pool.writer();
  for (size_t start = 0; start < files.size(); start += kLookupChunk) {
    size_t end = std::min(files.size(), start + kLookupChunk);
    std::string marks;
    for (size_t i = start; i < end; ++i) marks += i == start ? "?" : ",?";
    SQLite::Statement st(
        *conn, "SELECT file_path, mtime FROM photo_index WHERE file_path IN (" + marks + ")");
    for (size_t i = start; i < end; ++i)
      st.bind(static_cast<int>(i - start + 1), files[i].file_path);
    while (st.executeStep()) out[st.getColumn(0).getString()] = st.getColumn(1).getInt64();
  }
  return out;
}

// Writes one batch in one transaction; on failure nothing of it stays.
void write_batch(db::DbPool& pool, const std::vector<IndexEntry>& entries) {
  auto conn = pool.writer();
  conn->exec("BEGIN DEFERRED");
  try {
    for (const auto& e : entries) write_entry(*conn, e);
    conn->exec("COMMIT");
  } catch (...) {
    // An error may already have ended the transaction; ROLLBACK is sent only while one is still
    // open, and its own failure is swallowed so the original exception is the one rethrown.
    if (sqlite3_get_autocommit(conn->getHandle()) == 0) {
      try {
        conn->exec("ROLLBACK");
      } catch (...) {
      }
    }
    throw;
  }
}

IndexFolderResult run_pass(db::DbPool& pool, const std::filesystem::path& program,
                           const std::string& root, bool recursive, const PassStyle& style) {
  IndexFolderResult result;
  result.root = root;
  auto files = catalog::list_photo_files(root, recursive);
  result.scanned = files.size();

  // Not guarded, so a lookup failure leaves run_pass by exception before anything is read or
  // written.
  auto stored = stored_times(pool, files);
  std::vector<const catalog::PhotoFileEntry*> todo;
  for (const auto& f : files) {
    int64_t now = current_time(f);
    auto it = stored.find(f.file_path);
    // Skips only when a row exists with the same, non-zero time: stored 1000 and current 1000
    // skips; stored 1000 and current 1005, no row, or current 0 all re-read.
    if (it != stored.end() && it->second == now && now != 0) {
      ++result.skipped_unchanged;
    } else {
      todo.push_back(&f);
    }
  }

  const auto tags = tag_list();
  // kReadChunk paths per ExifTool run: 450 files to read make runs of 200, 200 and 50.
  for (size_t start = 0; start < todo.size(); start += kReadChunk) {
    size_t end = std::min(todo.size(), start + kReadChunk);
    std::vector<std::string> paths;
    for (size_t i = start; i < end; ++i) paths.push_back(todo[i]->file_path);

    std::vector<exif::TagValues> read;
    try {
      read = exif::read_exif_json(program, paths, tags);
    } catch (const std::exception& e) {
      logger()->warn("{}: ExifTool chunk failed: {}", style.prefix, full_message(e));
      result.failed += paths.size();
      continue;
    }

    // A file ExifTool left out of its answer (vanished, unreadable) fails alone; it has no
    // row written and the next pass reads it again.
    std::vector<IndexEntry> entries;
    size_t left_out = 0;
    for (size_t i = 0; i < read.size(); ++i) {
      const auto& f = *todo[start + i];
      if (read[i].error) {
        logger()->warn("{}: no metadata for {}: {}", style.prefix, f.file_path, *read[i].error);
        ++left_out;
        continue;
      }
      IndexEntry e;
      e.file_path = f.file_path;
      e.mtime = current_time(f);
      e.file_size = static_cast<int64_t>(f.file_size);
      e.capture_at = f.capture_at;
      e.fields = fields_from_tags(read[i].tags);
      entries.push_back(std::move(e));
    }
    result.failed += left_out;
    // A failed write counts only this chunk's entries as failed; rows committed by earlier chunks
    // stay.
    try {
      write_batch(pool, entries);
      result.indexed += entries.size();
    } catch (const std::exception& e) {
      logger()->error("{}: upsert chunk failed: {}", style.prefix, full_message(e));
      result.failed += entries.size();
    }
  }

  int64_t count = 0;
  try {
    auto conn = pool.writer();
    // Counts every row below root, not just this pass's files; the appended "/" keeps "/a/pics2/x"
    // from counting under root "/a/pics". A failed count stores 0.
    SQLite::Statement st(*conn, "SELECT COUNT(*) FROM photo_index WHERE " + below_folder_sql(1, 2));
    st.bind(1, escape_like(root + "/") + "%");
    st.bind(2, root + "/");
    if (st.executeStep()) count = st.getColumn(0).getInt64();
  } catch (const std::exception&) {
    count = 0;
  }

  try {
    auto conn = pool.writer();
    // index_folder creates the row if absent; the sweep only updates, so a root with no row stays
    // without one.
    if (style.upsert_root) {
      SQLite::Statement st(
          *conn,
          "INSERT INTO photo_index_roots (root_path, last_indexed_at, photo_count) "
          "VALUES (?1, CURRENT_TIMESTAMP, ?2) ON CONFLICT(root_path) DO UPDATE SET "
          "last_indexed_at = CURRENT_TIMESTAMP, photo_count = excluded.photo_count");
      st.bind(1, root);
      st.bind(2, count);
      st.exec();
    } else {
      SQLite::Statement st(*conn,
                           "UPDATE photo_index_roots SET last_indexed_at = CURRENT_TIMESTAMP, "
                           "photo_count = ?1 WHERE root_path = ?2");
      st.bind(1, count);
      st.bind(2, root);
      st.exec();
    }
  } catch (const std::exception&) {
    // The root row is bookkeeping; the pass's result stands without it.
  }
  result.done = true;
  return result;
}

}  // namespace

nlohmann::ordered_json to_json(const IndexFolderResult& r) {
  nlohmann::ordered_json j;
  j["root"] = r.root;
  j["scanned"] = r.scanned;
  j["indexed"] = r.indexed;
  j["skipped_unchanged"] = r.skipped_unchanged;
  j["failed"] = r.failed;
  j["done"] = r.done;
  return j;
}

IndexFolderResult index_folder_pass(db::DbPool& pool, const std::filesystem::path& program,
                                    const std::string& root, bool recursive) {
  return run_pass(pool, program, root, recursive, {"indexer", true});
}

IndexFolderResult sweep_one_root(db::DbPool& pool, const std::filesystem::path& program,
                                 const std::string& root) {
  // An unreachable root runs no pass and returns zero counters, so its stored row keeps its last
  // time and count.
  struct stat sb {};
  if (::stat(root.c_str(), &sb) != 0) {
    IndexFolderResult r;
    r.root = root;
    return r;
  }
  return run_pass(pool, program, root, true, {"sweep_one_root", false});
}

// The pool, ExifTool and the root list must each be available; a missing one logs a warning and
// ends the sweep without an error.
void run_launch_sweep(AppState& app) {
  if (!app.db) {
    logger()->warn("launch_sweep: DbPool not managed yet, skipping");
    return;
  }
  std::filesystem::path program;
  try {
    program = exif::exiftool_path(app.resources);
  } catch (const std::exception& e) {
    logger()->warn("launch_sweep: ExifTool unavailable, skipping: {}", full_message(e));
    return;
  }
  std::vector<std::string> roots;
  try {
    auto conn = app.db->writer();
    SQLite::Statement st(*conn, "SELECT root_path FROM photo_index_roots");
    while (st.executeStep()) roots.push_back(st.getColumn(0).getString());
  } catch (const std::exception& e) {
    logger()->warn("launch_sweep: failed to list roots: {}", full_message(e));
    return;
  }
  if (roots.empty()) {
    logger()->info("launch_sweep: no promoted roots, nothing to sweep");
    return;
  }
  logger()->info("launch_sweep: starting over {} root(s)", roots.size());
  size_t indexed = 0, skipped = 0, failed = 0;
  // Roots run one after another; a root whose pass throws is logged and adds nothing to the
  // totals, and the rest still run.
  for (const auto& root : roots) {
    try {
      auto r = sweep_one_root(*app.db, program, root);
      indexed += r.indexed;
      skipped += r.skipped_unchanged;
      failed += r.failed;
    } catch (const std::exception& e) {
      logger()->warn("launch_sweep: root {} failed: {}", root, full_message(e));
    }
  }
  logger()->info(
      "launch_sweep: done — indexed {}, skipped {} unchanged, {} failed across {} root(s)", indexed,
      skipped, failed, roots.size());
}

void launch_sweep(AppState& app, std::chrono::milliseconds delay) {
  // app is captured by reference, so it must outlive the delayed task; exceptions are logged here
  // rather than escaping onto the worker thread.
  app.pools.spawn_after(delay, [&app] {
    try {
      run_launch_sweep(app);
    } catch (const std::exception& e) {
      logger()->error("launch_sweep: {}", full_message(e));
    }
  });
}

}  // namespace tessary::photo_index
