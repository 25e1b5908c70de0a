/*
 * Catalogs one folder tree. It scans the tree into photo groups, records the drive the tree lies
 * on, and marks the groups whose files are already cataloged at the same size. It then reads
 * people and keywords with parallel ExifTool runs and lets worker threads ingest the remaining
 * groups. IngestRun is the shared state: it holds vectors indexed like run.groups, so each thread
 * writes only its own slots, and atomic counters that hand out groups and total the outcomes.
 * Cancellation is polled between metadata batches and between groups. After the workers end,
 * AppleDouble junk rows and assets left without files are removed, and the report is assembled.
 */
#include "catalog/ingest.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "app_state.h"
#include "catalog/ingest_group.h"
#include "catalog/ingest_log.h"
#include "catalog/photo_kind.h"
#include "catalog/preview_settings.h"
#include "catalog/vips_runtime.h"
#include "catalog/volume_identities.h"
#include "core/error.h"
#include "core/utf8.h"
#include "db/columns.h"
#include "db/pool.h"
#include "exif/exiftool.h"
#include "exif/read.h"
#include "platform/volumes.h"

namespace tessary::catalog {
namespace {

bool is_directory_following_links(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted as a root.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<int64_t> file_size(const std::string& path) {
  struct stat st {};
  // A path that cannot be stat'ed has no size, which keeps its group from counting as unchanged.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// Components of a path as Rust-style path iteration sees them: no empty or "." pieces.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // `<=` lets the loop take the piece after the last '/'. Example: "/a//./b/" gives {"a", "b"}. A
  // leading '/' leaves no piece, so callers must check separately whether a path is absolute.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto piece = p.substr(i, j - i);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    i = j + 1;
  }
  return out;
}

int64_t record_volume(db::DbPool& pool, const platform::VolumeIdentity& id,
                      const std::string& mount) {
  auto conn = pool.writer();
  // The upsert keeps one row per volume_uuid, refreshing the label, mount and size each time the
  // drive is seen.
  SQLite::Statement up(*conn,
                       "INSERT INTO cat_volumes (volume_uuid, label, mount_path, total_bytes, "
                       "last_seen_at) VALUES (?1, ?2, ?3, ?4, CURRENT_TIMESTAMP) "
                       "ON CONFLICT(volume_uuid) DO UPDATE SET label = excluded.label, "
                       "mount_path = excluded.mount_path, total_bytes = excluded.total_bytes, "
                       "last_seen_at = CURRENT_TIMESTAMP");
  up.bind(1, id.volume_uuid);
  up.bind(2, id.label);
  up.bind(3, mount);
  db::bind_opt(up, 4, id.total_bytes);
  up.exec();
  // Reading the id back by uuid serves both a newly inserted row and an updated one.
  SQLite::Statement q(*conn, "SELECT id FROM cat_volumes WHERE volume_uuid = ?1");
  q.bind(1, id.volume_uuid);
  if (!q.executeStep()) throw Error("the drive row vanished after it was written");
  return db::column_i64(q, 0);
}

// rel_path -> bytes of the drive's files whose asset has both derivatives.
std::map<std::string, int64_t> read_unchanged_set(db::DbPool& pool, int64_t volume_id) {
  auto conn = pool.writer();
  // Both derivative kinds must exist; a file whose asset lacks either one is left out of the set,
  // so its group is ingested again.
  SQLite::Statement q(*conn,
                      "SELECT fi.rel_path, fi.bytes FROM cat_file_instances fi "
                      "WHERE fi.volume_id = ?1 "
                      "AND EXISTS (SELECT 1 FROM cat_derivatives d "
                      "WHERE d.asset_id = fi.asset_id AND d.kind = 'thumb') "
                      "AND EXISTS (SELECT 1 FROM cat_derivatives d "
                      "WHERE d.asset_id = fi.asset_id AND d.kind = 'preview')");
  q.bind(1, static_cast<int64_t>(volume_id));
  std::map<std::string, int64_t> out;
  while (q.executeStep()) out.emplace(db::column_text(q, 0), db::column_i64(q, 1));
  return out;
}

// Reads one slice of a batch (paths [begin, end) of the run's list) with one ExifTool run
// and hands each group its people and keywords. A failed read leaves the slice's groups
// with empty lists.
void read_metadata_slice(IngestRun& run, const std::vector<std::string>& paths,
                         const std::vector<size_t>& owners, size_t begin, size_t end) {
  try {
    std::vector<std::string> slice(paths.begin() + static_cast<std::ptrdiff_t>(begin),
                                   paths.begin() + static_cast<std::ptrdiff_t>(end));
    auto entries = exif::read_people_keywords(*run.exiftool, slice);
    // Entries are matched to paths by position, and if ExifTool returns fewer, the remaining
    // groups keep empty lists. Each slice writes only the slots of its own owners, so concurrent
    // slices never touch the same element.
    for (size_t j = 0; j < entries.size() && begin + j < end; ++j) {
      run.people[owners[begin + j]] = std::move(entries[j].people);
      run.keywords[owners[begin + j]] = std::move(entries[j].keywords);
    }
  } catch (const std::exception& e) {
    ingest_log()->warn("catalog meta batch at {} failed: {}", begin, e.what());
  }
}

// Runs the workers and waits for all of them. A worker that cannot start, or that fails
// outside a group's own error handling, fails the run once the others have ended.
void run_workers(IngestRun& run) {
  std::mutex failure_mu;
  std::optional<std::string> failure;
  auto note_failure = [&](const std::string& what) {
    std::lock_guard lock(failure_mu);
    // Only the first failure message is kept.
    if (!failure) failure = what;
  };
  std::vector<std::thread> workers;
  const unsigned count = ingest_worker_count(std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    try {
      workers.emplace_back([&run, &note_failure] {
        try {
          ingest_worker(run);
        } catch (const std::exception& e) {
          note_failure(e.what());
        } catch (...) {
          note_failure("worker failed");
        }
      });
    } catch (const std::exception& e) {
      // Once a thread cannot be started, no more are attempted; the workers already running still
      // finish and are joined.
      note_failure(e.what());
      break;
    }
  }
  // Every worker is joined before the lambdas' captured locals go out of scope and before image
  // memory is released.
  for (auto& t : workers) t.join();
  release_image_memory();
  if (failure) throw Error(fmt::format("catalog ingest task join: {}", *failure));
}

void remove_junk_instances(db::DbPool& pool) {
  try {
    auto conn = pool.writer();
    // The escaped underscore is literal, so the pattern matches only names that begin with "._".
    SQLite::Statement q(*conn,
                        "DELETE FROM cat_file_instances WHERE filename LIKE '.\\_%' ESCAPE '\\'");
    const int removed = q.exec();
    if (removed > 0) {
      ingest_log()->info("catalog: removed {} AppleDouble junk instances", removed);
    }
  } catch (const std::exception& e) {
    ingest_log()->warn("AppleDouble cleanup failed: {}", full_message(e));
  }
}

// Deletes the assets no file points to and returns how many; their derivative rows go
// with them, their files afterwards. Both statements run in one transaction, so only the
// files of assets actually deleted are removed.
uint64_t remove_orphans(db::DbPool& pool) {
  std::vector<std::string> files;
  uint64_t removed = 0;
  {
    auto conn = pool.writer();
    SQLite::Transaction tx(*conn);
    SQLite::Statement paths(*conn,
                            "SELECT file_path FROM cat_derivatives d WHERE NOT EXISTS "
                            "(SELECT 1 FROM cat_file_instances fi WHERE fi.asset_id = d.asset_id)");
    while (paths.executeStep()) files.push_back(db::column_text(paths, 0));
    SQLite::Statement del(
        *conn,
        "DELETE FROM cat_assets WHERE NOT EXISTS "
        "(SELECT 1 FROM cat_file_instances fi WHERE fi.asset_id = cat_assets.id)");
    removed = static_cast<uint64_t>(del.exec());
    tx.commit();
  }
  // Files are removed after the commit; a file that is missing or cannot be removed is ignored.
  for (const auto& f : files) {
    std::error_code ignored;
    std::filesystem::remove(f, ignored);
  }
  return removed;
}

}  // namespace

void emit_ingest_progress(AppState& app, std::string_view phase, uint64_t done, uint64_t total,
                          std::string_view current) {
  try {
    // Any failure while building or emitting the payload is swallowed below.
    nlohmann::ordered_json payload;
    payload["phase"] = phase;
    payload["done"] = done;
    payload["total"] = total;
    payload["current"] = current;
    app.events.emit(kIngestProgressEvent, payload);
  } catch (const std::exception&) {
    // Progress is advisory; the run goes on without it.
  }
}

unsigned ingest_worker_count(unsigned processors) {
  // A count of 0 means the processor count is unknown, which gives 4 workers. Otherwise two
  // processors are left spare and the count is kept between 2 and 8: 12 processors give 8, and 4
  // give 2.
  if (processors == 0) return 4;
  const unsigned spare = processors > 2 ? processors - 2 : 0;
  return std::clamp(spare, 2u, 8u);
}

unsigned metadata_run_count(unsigned processors) {
  // One ExifTool run per processor, or 4 when the count is unknown.
  return processors == 0 ? 4 : processors;
}

void read_group_metadata(IngestRun& run, const MetadataPlan& plan) {
  std::vector<std::string> paths;
  std::vector<size_t> owners;
  for (size_t i = 0; i < run.groups.size(); ++i) {
    // Unchanged groups are skipped, so their people and keywords stay empty; the workers skip
    // those groups as well.
    if (run.unchanged[i]) continue;
    const PhotoGroup& g = run.groups[i];
    // The path read is the XMP sidecar when xmp_sidecar_path gives one that differs from the
    // primary, and otherwise the group's secondary file. owners records which group each path
    // belongs to.
    std::string sidecar = xmp_sidecar_path(g.primary);
    paths.push_back(sidecar != g.primary ? std::move(sidecar) : g.secondary);
    owners.push_back(i);
  }
  // Zero values in the plan are raised to 1, so the loops always advance.
  const size_t batch = std::max<size_t>(1, plan.batch);
  const size_t min_per_run = std::max<size_t>(1, plan.min_paths_per_run);
  for (size_t start = 0; start < paths.size(); start += batch) {
    // Cancellation is checked only between batches, so a batch that has started runs to its end.
    if (catalog_task_cancel.load()) return;
    emit_ingest_progress(run.app, "metadata", start, paths.size(), "");
    const size_t end = std::min(paths.size(), start + batch);
    // Equal slices, as many as the runs allowed but none below the minimum, so that the
    // ExifTool processes end together.
    const size_t len = end - start;
    // Example: a batch of 500 with a minimum of 50 and 8 runs allows 10 slices, clamped to 8. stop
    // = start + 500·(k+1)/8 then gives slices of 62 or 63 paths, and the last one ends exactly at
    // `end`.
    const size_t slices =
        std::clamp<size_t>(len / min_per_run, 1, std::max(1u, plan.concurrent_runs));
    std::vector<std::thread> helpers;
    size_t begin = start;
    for (size_t k = 0; k < slices; ++k) {
      const size_t stop = start + len * (k + 1) / slices;
      if (k + 1 < slices) {
        try {
          // begin and stop are captured by value, because the loop changes begin before the thread
          // runs.
          helpers.emplace_back([&run, &paths, &owners, begin, stop] {
            read_metadata_slice(run, paths, owners, begin, stop);
          });
        } catch (const std::system_error&) {
          // If no thread can be started, the slice is read inline on this thread.
          read_metadata_slice(run, paths, owners, begin, stop);  // no thread to spare
        }
      } else {
        // The last slice runs on this thread, so one fewer helper thread is started.
        read_metadata_slice(run, paths, owners, begin, stop);
      }
      begin = stop;
    }
    // All slices of a batch are joined before the next batch starts.
    for (auto& t : helpers) t.join();
  }
}

void ErrorList::add(std::string entry) {
  std::lock_guard lock(mu_);
  // Entries past kErrorListCap are dropped; the lock lets workers add entries concurrently.
  if (entries_.size() < kErrorListCap) entries_.push_back(std::move(entry));
}

std::vector<std::string> ErrorList::take() {
  std::lock_guard lock(mu_);
  // Moves the collected entries out to the caller.
  return std::move(entries_);
}

std::string path_on_volume(const std::string& path, const std::string& mount_path) {
  const bool path_abs = path.starts_with('/');
  const bool mount_abs = mount_path.starts_with('/');
  const auto p = components(path);
  const auto m = components(mount_path);
  // A path lies on the volume only if the path and the mount are both absolute or both relative,
  // and the mount's components are a prefix of the path's. Example: "/mnt/card/DCIM/a.jpg" on
  // mount "/mnt/card" gives "DCIM/a.jpg". A path outside the mount is kept whole, and the mount
  // itself gives "".
  if (path_abs != mount_abs || m.size() > p.size() || !std::equal(m.begin(), m.end(), p.begin())) {
    return utf8::lossy(path);
  }
  std::string rest;
  for (size_t i = m.size(); i < p.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += p[i];
  }
  // Invalid UTF-8 is converted lossily; the result is the rel_path key looked up in
  // read_unchanged_set's map.
  return utf8::lossy(rest);
}

nlohmann::ordered_json to_json(const IngestReport& r) {
  nlohmann::ordered_json j;
  j["root"] = r.root;
  j["volume_label"] = r.volume_label;
  j["files_seen"] = r.files_seen;
  j["groups"] = r.groups;
  j["new_assets"] = r.new_assets;
  j["existing_assets"] = r.existing_assets;
  j["instances_written"] = r.instances_written;
  j["skipped_unchanged"] = r.skipped_unchanged;
  j["cancelled"] = r.cancelled;
  j["orphans_removed"] = r.orphans_removed;
  j["derivative_errors"] = r.derivative_errors;
  j["hash_errors"] = r.hash_errors;
  return j;
}

void ingest_worker(IngestRun& run) {
  const uint64_t total = run.groups.size();
  for (;;) {
    if (catalog_task_cancel.load()) return;
    // fetch_add hands each group index to exactly one worker; an index past the end means every
    // group has been claimed.
    const size_t index = run.next_group.fetch_add(1);
    if (index >= run.groups.size()) return;
    // started counts claimed groups from 1, so progress goes out on every kIngestProgressEvery-th
    // claim, whichever worker makes it.
    const uint64_t d = run.started.fetch_add(1) + 1;
    const PhotoGroup& group = run.groups[index];
    if (run.unchanged[index]) {
      run.skipped_unchanged.fetch_add(1);
      if (d % kIngestProgressEvery == 0) {
        emit_ingest_progress(run.app, "ingest", d, total, "(unchanged)");
      }
      continue;
    }
    if (d % kIngestProgressEvery == 0) {
      emit_ingest_progress(run.app, "ingest", d, total,
                           utf8::lossy(std::filesystem::path(group.primary).filename().native()));
    }
    // people and keywords are the lists read_group_metadata stored at this index. A new or
    // existing asset counts all of the group's members as instances written; a failed group adds
    // to no counter.
    switch (ingest_group(run, group, run.people[index], run.keywords[index])) {
      case GroupOutcome::kFailed:
        break;
      case GroupOutcome::kNewAsset:
        run.new_assets.fetch_add(1);
        run.instances_written.fetch_add(group.members.size());
        break;
      case GroupOutcome::kExistingAsset:
        run.existing_assets.fetch_add(1);
        run.instances_written.fetch_add(group.members.size());
        break;
    }
  }
}

IngestReport run_catalog_ingest(AppState& app, const std::string& root) {
  if (!is_directory_following_links(root)) throw Error(fmt::format("not a folder: {}", root));
  if (!app.db) throw Error("the database is not open");
  db::DbPool& pool = *app.db;

  emit_ingest_progress(app, "scan", 0, 0, root);
  auto [groups, files_seen] = scan_photo_groups(root);

  IngestRun run(app, pool);
  run.groups = std::move(groups);
  const size_t n = run.groups.size();
  // The per-group vectors are sized before any thread runs, so workers and metadata slices only
  // write slots that already exist and never resize the vectors.
  run.unchanged.assign(n, 0);
  run.people.resize(n);
  run.keywords.resize(n);

  run.mount_path = platform::mount_for_folder(root);
  // The app's own volume probe is used when present, and otherwise a system probe.
  const platform::VolumeIdentity identity =
      app.volumes ? app.volumes->identity(run.mount_path)
                  : platform::SystemVolumeProbe().identity(run.mount_path);
  // run.volume_id is set before the unchanged check and the workers, since both rely on it.
  run.volume_id = record_volume(pool, identity, run.mount_path);

  try {
    // Without ExifTool the run goes on: run.exiftool stays empty and metadata reading is skipped.
    run.exiftool = exif::exiftool_path(app.resources).string();
  } catch (const std::exception& e) {
    ingest_log()->warn("catalog ingest without metadata: {}", e.what());
  }
  const PreviewSettings preview = preview_settings(pool);
  run.preview_dim = preview.dim;
  run.preview_quality = preview.quality;

  const auto known = read_unchanged_set(pool, run.volume_id);
  if (!known.empty()) {
    for (size_t i = 0; i < n; ++i) {
      const auto& members = run.groups[i].members;
      // A group is unchanged only when every member's path on the volume is in the known set and
      // its current size equals the stored bytes; a single moved or resized file sends the whole
      // group to ingestion again.
      run.unchanged[i] = std::all_of(members.begin(), members.end(), [&](const GroupMember& m) {
        auto it = known.find(path_on_volume(m.path, run.mount_path));
        auto size = file_size(m.path);
        return it != known.end() && size && *size == it->second;
      });
    }
  }

  // Metadata is read before the workers start, so each group's people and keywords are complete by
  // the time it is ingested.
  if (run.exiftool) {
    read_group_metadata(run,
                        {kMetadataBatch, metadata_run_count(std::thread::hardware_concurrency()),
                         kMetadataMinPathsPerRun});
  }
  run_workers(run);

  IngestReport report;
  // A cancelled run still goes through the cleanup below.
  report.cancelled = catalog_task_cancel.load();
  report.derivative_errors = run.derivative_errors.take();
  report.hash_errors = run.hash_errors.take();

  remove_junk_instances(pool);
  // Junk instances are removed first, so assets whose only files were junk count as orphans in
  // this same run.
  report.orphans_removed = remove_orphans(pool);

  emit_ingest_progress(app, "done", n, n, "");
  report.root = root;
  report.volume_label = identity.label;
  report.files_seen = files_seen;
  report.groups = n;
  report.new_assets = run.new_assets.load();
  report.existing_assets = run.existing_assets.load();
  report.instances_written = run.instances_written.load();
  report.skipped_unchanged = run.skipped_unchanged.load();
  return report;
}

}  // namespace tessary::catalog
