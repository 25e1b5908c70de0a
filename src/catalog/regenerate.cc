/*
 * Rebuilds each catalog asset's preview JPEG with a set of worker threads that share one
 * RegenerateRun. run_regenerate_previews loads the preview settings, the ExifTool path, the drive
 * map and every asset with its file instances into the run before any worker starts. Workers then
 * claim assets by an atomic index, skip those whose stored preview already matches the settings
 * and still exists, write a new preview from an online copy, upsert its cat_derivatives row, and
 * add to atomic counters from which the report is built once every thread has joined. The cancel
 * flag is checked before each claim, so an asset in progress finishes. It also counts preview rows
 * made at the current settings.
 */
#include "catalog/regenerate.h"

#include <sys/stat.h>

#include <mutex>
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "app_state.h"
#include "catalog/derivatives.h"
#include "catalog/image_pipeline.h"
#include "catalog/ingest.h"
#include "catalog/ingest_log.h"
#include "catalog/photo_kind.h"
#include "catalog/preview_settings.h"
#include "catalog/rows.h"
#include "catalog/vips_runtime.h"
#include "catalog/volume_identities.h"
#include "core/error.h"
#include "core/utf8.h"
#include "db/columns.h"
#include "db/pool.h"
#include "exif/exiftool.h"

namespace tessary::catalog {
namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A failed stat gives 0, so the preview row then records 0 bytes instead of failing.
int64_t size_or_zero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// app and db are references and must outlive the run; the fields up to force are set before the
// workers start, and the atomics are shared by every worker.
struct RegenerateRun {
  RegenerateRun(AppState& app_state, db::DbPool& db_pool) : app(app_state), db(db_pool) {}

  AppState& app;
  db::DbPool& db;
  std::vector<RegenerateItem> items;  // read-only once the workers start
  VolumeMap volumes;
  std::optional<std::string> exiftool;
  PreviewSettings settings{};
  bool force = false;

  // fetch_add hands each index to exactly one worker; each worker makes one last claim past the
  // end before stopping.
  std::atomic<size_t> next_item{0};
  std::atomic<uint64_t> processed{0}, regenerated{0}, skipped_offline{0}, skipped_current{0},
      errors{0};
};

VolumeMap read_volume_map(db::DbPool& pool, VolumeIdentities& identities) {
  std::vector<VolumeRow> rows;
  {
    auto conn = pool.writer();
    rows = read_volume_rows(*conn);
  }
  // The online test may ask the system about a mount; the writer is free meanwhile.
  mark_online(rows, identities);
  VolumeMap out;
  // A drive without a mount path counts as offline whatever mark_online decided.
  for (const auto& r : rows) out[r.id] = VolumeMount{r.mount_path, r.mount_path && r.is_online};
  return out;
}

// Rows come ordered by asset id, so an asset's instance rows are adjacent and a new item starts
// whenever the id changes, taking the hash and stored settings from its first row. The inner join
// leaves out assets with no instance; the left join gives NULL settings when no preview row
// exists.
std::vector<RegenerateItem> read_items(db::DbPool& pool) {
  auto conn = pool.writer();
  SQLite::Statement q(*conn,
                      "SELECT a.id, a.content_hash, i.role, i.volume_id, i.rel_path, d.gen_dim, "
                      "d.gen_quality FROM cat_assets a JOIN cat_file_instances i ON i.asset_id "
                      "= a.id LEFT JOIN cat_derivatives d ON d.asset_id = a.id AND d.kind = "
                      "'preview' ORDER BY a.id");
  std::vector<RegenerateItem> items;
  while (q.executeStep()) {
    const int64_t id = db::column_i64(q, 0);
    std::string hash = db::column_text(q, 1);
    RegenerateInstance inst{db::column_text(q, 2), db::column_i64(q, 3), db::column_text(q, 4)};
    const auto dim = db::column_opt_i64(q, 5);
    const auto quality = db::column_opt_i64(q, 6);
    if (items.empty() || items.back().asset_id != id) {
      RegenerateItem item;
      item.asset_id = id;
      item.content_hash = std::move(hash);
      // Both must be non-NULL; otherwise stored stays empty and is_current always rebuilds the
      // asset.
      if (dim && quality) item.stored = std::make_pair(*dim, *quality);
      items.push_back(std::move(item));
    }
    items.back().instances.push_back(std::move(inst));
  }
  return items;
}

void record_preview(RegenerateRun& run, int64_t asset_id, const std::string& path) {
  const int64_t bytes = size_or_zero(path);
  // The size is measured before this check; a path that is not valid UTF-8 gets no row update.
  if (!utf8::is_valid(path)) return;
  try {
    auto conn = run.db.writer();
    upsert_derivative(*conn, asset_id, std::string(kPreviewKind), path, bytes, run.settings.dim,
                      run.settings.quality);
    SQLite::Statement q(*conn,
                        "UPDATE cat_assets SET updated_at = CURRENT_TIMESTAMP WHERE id = ?1");
    q.bind(1, static_cast<int64_t>(asset_id));
    q.exec();
  } catch (const std::exception& e) {
    // The new file is in place; the row keeps its old values and the next run rebuilds it.
    ingest_log()->warn("regenerate record asset {}: {}", asset_id, full_message(e));
  }
}

// Current only when not forced, the stored dim and quality both equal the settings, and the file
// derived from the content hash exists; e.g. a stored dim of 1600 against a setting of 2048
// rebuilds. A derivative folder that cannot be found counts as not current.
bool is_current(const RegenerateRun& run, const RegenerateItem& item) {
  if (run.force || !item.stored) return false;
  if (item.stored->first != static_cast<int64_t>(run.settings.dim) ||
      item.stored->second != static_cast<int64_t>(run.settings.quality)) {
    return false;
  }
  try {
    const auto dir = catalog_derivative_dir(run.app, item.content_hash);
    return is_regular_file((dir / preview_file_name(item.content_hash)).string());
  } catch (const std::exception&) {
    return false;
  }
}

void regenerate_item(RegenerateRun& run, const RegenerateItem& item) {
  if (is_current(run, item)) {
    run.skipped_current.fetch_add(1);
    return;
  }
  std::optional<std::string> source;
  // The first role with a reachable file wins, so a "jpeg" copy is used even when a "raw" copy
  // exists; within one role, the first instance in query order is taken.
  for (std::string_view role : {"jpeg", "original", "raw"}) {
    source = find_online_instance(item, run.volumes, role);
    if (source) break;
  }
  if (!source) {
    run.skipped_offline.fetch_add(1);
    return;
  }
  std::optional<std::string> exiftool;
  // ExifTool is handed on only for RAW sources; other sources get none.
  if (run.exiftool && photo_kind_of(utf8::lossy(*source)) == PhotoKind::Raw) {
    exiftool = run.exiftool;
  }
  std::filesystem::path dir;
  try {
    dir = catalog_derivative_dir(run.app, item.content_hash);
  } catch (const std::exception& e) {
    ingest_log()->warn("regenerate dir: {}", full_message(e));
    run.errors.fetch_add(1);
    return;
  }
  const std::string out = (dir / preview_file_name(item.content_hash)).string();
  try {
    make_jpeg_derivative(*source, out, exiftool, run.settings.dim, run.settings.quality);
  } catch (const std::exception& e) {
    // fetch_add returns the count before this failure, so only the first kRegenerateWarningCap
    // failures across all workers are logged, while every one is counted.
    if (run.errors.fetch_add(1) < kRegenerateWarningCap) {
      ingest_log()->warn("regenerate {}: {}", utf8::lossy(*source), e.what());
    }
    return;
  }
  // Recorded only after the file was written; a failure to record is logged inside and not counted
  // as an error.
  record_preview(run, item.asset_id, out);
  run.regenerated.fetch_add(1);
}

// processed counts claimed assets, including those that end skipped or failed; progress goes out
// on each multiple of kRegenerateProgressEvery, e.g. at 25 and 50, and threads may emit these out
// of order.
void regenerate_worker(RegenerateRun& run) {
  const uint64_t total = run.items.size();
  for (;;) {
    if (catalog_task_cancel.load()) return;
    const size_t index = run.next_item.fetch_add(1);
    // The cancel check comes before the claim, so cancelling leaves unclaimed assets untouched.
    if (index >= run.items.size()) return;
    const uint64_t done = run.processed.fetch_add(1) + 1;
    if (done % kRegenerateProgressEvery == 0) {
      emit_ingest_progress(run.app, "regenerate", done, total, "");
    }
    try {
      regenerate_item(run, run.items[index]);
    } catch (const std::exception& e) {
      if (run.errors.fetch_add(1) < kRegenerateWarningCap) {
        ingest_log()->warn("regenerate asset {}: {}", run.items[index].asset_id, full_message(e));
      }
    }
  }
}

// Runs the workers and waits for all of them; a worker that could not start fails the run
// once the others have ended.
void run_workers(RegenerateRun& run) {
  std::optional<std::string> failure;
  std::vector<std::thread> workers;
  // A thread that fails to start stops further starts, but the threads already running still drain
  // every item, because claims are shared.
  const unsigned count = ingest_worker_count(std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    try {
      workers.emplace_back([&run] { regenerate_worker(run); });
    } catch (const std::exception& e) {
      failure = e.what();
      break;
    }
  }
  // All started threads are joined before the throw below, since a std::thread destroyed while
  // joinable ends the program; release_image_memory also runs only once no worker is left.
  for (auto& t : workers) t.join();
  release_image_memory();
  if (failure) throw Error(fmt::format("regenerate task join: {}", *failure));
}

}  // namespace

std::string absolute_instance_path(const std::string& mount_path, const std::string& rel_path) {
  // Trailing slashes are cut first: "/Volumes/X/" with "a/b.jpg" gives "/Volumes/X/a/b.jpg", and
  // "/" is cut to empty, giving "/a/b.jpg".
  size_t end = mount_path.size();
  while (end > 0 && mount_path[end - 1] == '/') --end;
  return mount_path.substr(0, end) + "/" + rel_path;
}

std::optional<std::string> find_online_instance(const RegenerateItem& item,
                                                const VolumeMap& volumes, std::string_view role) {
  for (const auto& inst : item.instances) {
    if (inst.role != role) continue;
    auto it = volumes.find(inst.volume_id);
    // An instance whose drive is missing from the map, offline or unmounted is passed over, as is
    // one whose file is not a regular file now.
    if (it == volumes.end() || !it->second.online || !it->second.mount_path) continue;
    std::string path = absolute_instance_path(*it->second.mount_path, inst.rel_path);
    if (is_regular_file(path)) return path;
  }
  return std::nullopt;
}

nlohmann::ordered_json to_json(const RegenerateReport& r) {
  // ordered_json keeps the keys in the order they are set here.
  nlohmann::ordered_json j;
  j["total"] = r.total;
  j["regenerated"] = r.regenerated;
  j["skipped_offline"] = r.skipped_offline;
  j["skipped_current"] = r.skipped_current;
  j["errors"] = r.errors;
  j["cancelled"] = r.cancelled;
  j["preview_dim"] = r.preview_dim;
  j["preview_quality"] = r.preview_quality;
  return j;
}

RegenerateReport run_regenerate_previews(AppState& app, VolumeIdentities& identities, bool force) {
  if (!app.db) throw Error("the database is not open");
  RegenerateRun run(app, *app.db);
  run.force = force;
  run.settings = preview_settings(run.db);
  // Everything the workers read is loaded before run_workers, because items and the settings are
  // read-only once workers start; errors of the volume or asset reads propagate.
  try {
    run.exiftool = exif::exiftool_path(app.resources).string();
  } catch (const std::exception&) {
    // Without ExifTool, RAW sources fail to decode and count as errors.
  }
  run.volumes = read_volume_map(run.db, identities);
  run.items = read_items(run.db);

  run_workers(run);

  const uint64_t total = run.items.size();
  RegenerateReport report;
  // Read after every worker joined; the final progress event reports total of total even when
  // cancelled, and total counts all assets, not those processed.
  report.cancelled = catalog_task_cancel.load();
  emit_ingest_progress(app, "regenerate", total, total, "");
  report.total = total;
  report.regenerated = run.regenerated.load();
  report.skipped_offline = run.skipped_offline.load();
  report.skipped_current = run.skipped_current.load();
  report.errors = run.errors.load();
  report.preview_dim = run.settings.dim;
  report.preview_quality = run.settings.quality;
  return report;
}

nlohmann::ordered_json to_json(const PreviewStats& s) {
  nlohmann::ordered_json j;
  j["total"] = s.total;
  j["matching"] = s.matching;
  j["preview_dim"] = s.preview_dim;
  j["preview_quality"] = s.preview_quality;
  return j;
}

// Counts rows only; rows with a NULL gen_dim or gen_quality never match, since = with NULL is not
// true in SQL.
PreviewStats read_preview_stats(db::DbPool& pool) {
  const PreviewSettings settings = preview_settings(pool);
  PreviewStats stats;
  stats.preview_dim = settings.dim;
  stats.preview_quality = settings.quality;
  auto conn = pool.writer();
  SQLite::Statement total(*conn, "SELECT COUNT(*) FROM cat_derivatives WHERE kind = 'preview'");
  if (total.executeStep()) stats.total = db::column_i64(total, 0);
  SQLite::Statement matching(*conn,
                             "SELECT COUNT(*) FROM cat_derivatives WHERE kind = 'preview' AND "
                             "gen_dim = ?1 AND gen_quality = ?2");
  matching.bind(1, static_cast<int64_t>(settings.dim));
  matching.bind(2, static_cast<int64_t>(settings.quality));
  if (matching.executeStep()) stats.matching = db::column_i64(matching, 0);
  return stats;
}

}  // namespace tessary::catalog
