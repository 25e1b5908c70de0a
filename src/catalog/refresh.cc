/*
 * Brings the catalog rows of already-ingested assets up to date with their files: given file
 * paths, it finds the assets behind them and rewrites each asset's content hash, capture time,
 * people and keywords. catalog_refresh_path drives the steps in order: look up asset ids by path,
 * read the drive rows, build one WorkItem per asset from a copy that is reachable now, run one
 * ExifTool batch read over all items, then update each asset. Each database step takes a writer
 * connection in its own scope, so hashing a file and running ExifTool happen outside any writer
 * scope. ExifTool results are matched to items by position.
 */
#include "catalog/refresh.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "app_state.h"
#include "catalog/asset_detail.h"
#include "catalog/content_hash.h"
#include "catalog/ingest_log.h"
#include "catalog/online_drives.h"
#include "catalog/photo_kind.h"
#include "catalog/rows.h"
#include "catalog/volume_identities.h"
#include "core/error.h"
#include "db/columns.h"
#include "db/pool.h"
#include "exif/exiftool.h"
#include "exif/read.h"

namespace tessary::catalog {
namespace {

// hash_path is the copy that is hashed and first read for a capture time; metadata_path is the
// file ExifTool reads people and keywords from, which is a sidecar path, a "jpeg" copy or the
// hashed copy itself.
struct WorkItem {
  std::int64_t asset_id = 0;
  std::string hash_path;
  std::string metadata_path;
};

// stat follows symbolic links; a missing path, a directory or a device gives false.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty list yields none, which bind_opt stores as NULL rather than "[]"; otherwise a compact
// JSON array without indentation, e.g. {"a","b"} gives ["a","b"], with non-ASCII kept as is and
// invalid UTF-8 bytes replaced instead of throwing.
std::optional<std::string> list_text(const std::vector<std::string>& items) {
  if (items.empty()) return std::nullopt;
  return nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::int64_t> assets_behind(db::DbPool& pool, const std::vector<std::string>& paths) {
  auto conn = pool.writer();
  // Rebuilds each instance's absolute path in SQL the way the drive stores it: a root mount '/'
  // gives "/" + rel_path, any other mount gives mount + "/" + rel_path, and the result must equal
  // the given path exactly.
  SQLite::Statement q(*conn,
                      "SELECT i.asset_id FROM cat_file_instances i JOIN cat_volumes v ON v.id = "
                      "i.volume_id WHERE (CASE WHEN v.mount_path = '/' THEN '/' || i.rel_path "
                      "ELSE v.mount_path || '/' || i.rel_path END) = ?1");
  std::vector<std::int64_t> ids;
  for (const auto& p : paths) {
    try {
      // The one prepared statement is reset and rebound for each path, and only its first row is
      // used.
      q.reset();
      q.bind(1, p);
      if (!q.executeStep()) continue;
      const std::int64_t id = db::column_i64(q, 0);
      // Two paths that lead to copies of one asset yield its id once, in first-seen order.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    } catch (const std::exception&) {
      // A path whose look-up fails is passed over.
    }
  }
  return ids;
}

// Returns none when no copy of the asset is a regular file on a drive that is online and mounted
// now, so such an asset is left out of the count and the updates.
std::optional<WorkItem> work_item(db::DbPool& pool, const std::vector<VolumeRow>& drives,
                                  std::int64_t asset_id) {
  std::vector<InstanceRow> instances;
  {
    auto conn = pool.writer();
    instances = read_asset_instances(*conn, asset_id);
  }
  // row points into instances, which is not changed after this loop, so the pointers stay valid
  // for the rest of the function.
  struct Kept {
    const InstanceRow* row;
    std::string path;
  };
  std::vector<Kept> kept;
  for (const auto& i : instances) {
    auto d = std::find_if(drives.begin(), drives.end(),
                          [&](const VolumeRow& v) { return v.id == i.volume_id; });
    if (d == drives.end() || !d->is_online || !d->mount_path) continue;
    std::string path = instance_absolute_path(*d->mount_path, i.rel_path);
    if (is_regular_file(path)) kept.push_back({&i, std::move(path)});
  }
  if (kept.empty()) return std::nullopt;
  auto first_with = [&](std::string_view role) -> const Kept* {
    for (const auto& k : kept) {
      if (k.row->role == role) return &k;
    }
    return nullptr;
  };
  // The hashed copy prefers the first kept "raw" copy, then the first "original", then whatever
  // copy was kept first.
  const Kept* hashed = first_with("raw");
  if (!hashed) hashed = first_with("original");
  if (!hashed) hashed = &kept.front();

  WorkItem item{asset_id, hashed->path, {}};
  std::string sidecar = xmp_sidecar_path(hashed->path);
  // A sidecar path different from the hashed path is used for metadata; when they are equal, the
  // first kept "jpeg" copy is read, else the hashed copy.
  if (sidecar != hashed->path) {
    item.metadata_path = std::move(sidecar);
  } else if (const Kept* jpeg = first_with("jpeg")) {
    item.metadata_path = jpeg->path;
  } else {
    item.metadata_path = hashed->path;
  }
  return item;
}

// Returns none when ExifTool cannot be located (silently) or the batch read throws (logged); in
// both cases no item's people or keywords are changed.
std::optional<std::vector<exif::PeopleKeywords>> read_metadata(
    const platform::ResourceLookup& resources, const std::vector<WorkItem>& items) {
  std::filesystem::path program;
  try {
    program = exif::exiftool_path(resources);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<std::string> paths;
  for (const auto& i : items) paths.push_back(i.metadata_path);
  try {
    return exif::read_people_keywords(program, paths);
  } catch (const std::exception& e) {
    ingest_log()->warn("catalog refresh meta read failed: {}", e.what());
    return std::nullopt;
  }
}

void refresh_hash(db::DbPool& pool, const WorkItem& item) {
  std::string hash;
  try {
    hash = hash_file_sha256(item.hash_path);
  } catch (const std::exception&) {
    return;  // vanished or unreadable: the stored hash stays
  }
  // A failed owner look-up counts as a collision, so the hash is written only when the database
  // showed no other asset holding it.
  bool owned_elsewhere = false;
  try {
    auto conn = pool.writer();
    auto owner = find_asset_by_hash(*conn, hash);
    owned_elsewhere = owner && owner->id != item.asset_id;
  } catch (const std::exception&) {
    owned_elsewhere = true;
  }
  if (owned_elsewhere) {
    ingest_log()->warn("catalog refresh: hash collision for asset {} — hash kept", item.asset_id);
    return;
  }
  // Errors of this update are not caught and end the whole refresh.
  auto conn = pool.writer();
  SQLite::Statement q(*conn,
                      "UPDATE cat_assets SET content_hash = ?1, updated_at = CURRENT_TIMESTAMP "
                      "WHERE id = ?2");
  q.bind(1, hash);
  q.bind(2, item.asset_id);
  q.exec();
}

// Stores the capture time the file now holds (a shifted date), read as at ingest: from the
// hashed copy, else from the file the metadata comes from. A file without a readable
// capture time keeps the stored one.
void refresh_capture_time(db::DbPool& pool, const WorkItem& item) {
  auto when = read_capture_time(item.hash_path);
  // The metadata file is read only when it is a different file, so one file is never read twice.
  if (!when && item.metadata_path != item.hash_path) when = read_capture_time(item.metadata_path);
  if (!when) return;
  auto conn = pool.writer();
  SQLite::Statement q(*conn,
                      "UPDATE cat_assets SET capture_at = ?1, updated_at = CURRENT_TIMESTAMP "
                      "WHERE id = ?2 AND capture_at IS NOT ?1");
  q.bind(1, *when);
  q.bind(2, item.asset_id);
  q.exec();
}

}  // namespace

std::uint64_t catalog_refresh_path(AppState& app, const std::vector<std::string>& paths) {
  // An empty list returns 0 before the database check, so it succeeds even with no database open.
  if (paths.empty()) return 0;
  if (!app.db) throw Error("the database is not open");
  db::DbPool& pool = *app.db;

  const auto ids = assets_behind(pool, paths);
  if (ids.empty()) return 0;

  std::vector<VolumeRow> drives;
  {
    auto conn = pool.writer();
    drives = read_volume_rows(*conn);
  }
  // Called before work_item reads is_online from these same rows.
  mark_online_now(app, drives);

  std::vector<WorkItem> items;
  for (const auto id : ids) {
    if (auto item = work_item(pool, drives, id)) items.push_back(std::move(*item));
  }
  if (items.empty()) return 0;

  const auto metadata = read_metadata(app.resources, items);
  for (size_t i = 0; i < items.size(); ++i) {
    refresh_hash(pool, items[i]);
    refresh_capture_time(pool, items[i]);
    // A missing or short ExifTool result leaves this item's people and keywords untouched; its
    // hash and capture time were still refreshed above.
    if (!metadata || i >= metadata->size()) continue;
    auto conn = pool.writer();
    SQLite::Statement q(*conn,
                        "UPDATE cat_assets SET people = ?1, keywords = ?2, updated_at = "
                        "CURRENT_TIMESTAMP WHERE id = ?3");
    db::bind_opt(q, 1, list_text((*metadata)[i].people));
    db::bind_opt(q, 2, list_text((*metadata)[i].keywords));
    q.bind(3, items[i].asset_id);
    q.exec();
  }
  // Counts assets that had a reachable copy, whether or not any of their updates changed a value.
  return items.size();
}

}  // namespace tessary::catalog
