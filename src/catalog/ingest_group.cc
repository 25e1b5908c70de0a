/*
 * Turns one photo group into catalog rows and derivative files. It hashes the primary file and
 * takes a capture time from the primary, or else the secondary, file. It builds one instance per
 * member and writes the asset, its people and keywords, and the instances in one writer
 * transaction. It then makes only the missing derivatives from the secondary file, records their
 * rows and fills the asset's width and height where they are still empty. Failures deriving from
 * std::exception are caught and reported through the run's error lists rather than escaping.
 */
#include "catalog/ingest_group.h"

#include <sys/stat.h>

#include <filesystem>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog/content_hash.h"
#include "catalog/derivatives.h"
#include "catalog/ingest_log.h"
#include "catalog/photo_kind.h"
#include "catalog/rows.h"
#include "core/error.h"
#include "core/utf8.h"
#include "db/columns.h"
#include "db/pool.h"

namespace tessary::catalog {
namespace {

// A missing or unreadable file counts as 0 bytes rather than failing the group.
int64_t size_or_zero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// A list as compact JSON text; none for an empty list, which keeps the stored value.
std::optional<std::string> list_text(const std::vector<std::string>& items) {
  if (items.empty()) return std::nullopt;
  // Indent -1 gives compact text, and the replace handler substitutes invalid UTF-8 in a name
  // instead of throwing.
  return nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct InstanceValues {
  std::string rel_path;
  std::string filename;
  int64_t bytes = 0;
  // Points at the member's role in the group, so the group must outlive the write; it must not be
  // null when the instances are written.
  const std::string* role = nullptr;
};

struct AssetWrite {
  int64_t asset_id = 0;
  // Stays existing unless the hash lookup misses and a row is inserted.
  GroupOutcome outcome = GroupOutcome::kExistingAsset;
};

// The asset (found by hash, else inserted), its people and keywords, and every member as a
// file instance, in one transaction.
AssetWrite write_asset(IngestRun& run, const std::string& hash,
                         std::optional<int64_t> capture_at,
                         const std::optional<std::string>& people,
                         const std::optional<std::string>& keywords,
                         const std::vector<InstanceValues>& instances) {
  auto conn = run.db.writer();
  SQLite::Transaction tx(*conn);
  AssetWrite out;
  // A file whose content matches an already catalogued asset joins that asset, so copies of one
  // photo share a single asset row.
  if (auto found = find_asset_by_hash(*conn, hash)) {
    out.asset_id = found->id;
  } else {
    out.asset_id = insert_asset(*conn, hash, capture_at);
    out.outcome = GroupOutcome::kNewAsset;
  }
  // With COALESCE, a list passed as none keeps the stored value, so a metadata read that found
  // nothing never erases earlier people or keywords; with both none the update is skipped.
  if (people || keywords) {
    SQLite::Statement q(*conn,
                        "UPDATE cat_assets SET people = COALESCE(?1, people), keywords = "
                        "COALESCE(?2, keywords), updated_at = CURRENT_TIMESTAMP WHERE id = ?3");
    db::bind_opt(q, 1, people);
    db::bind_opt(q, 2, keywords);
    q.bind(3, static_cast<int64_t>(out.asset_id));
    q.exec();
  }
  for (const auto& i : instances) {
    upsert_file_instance(*conn, out.asset_id, run.volume_id, i.rel_path, i.filename, i.bytes, *i.role);
  }
  tx.commit();
  return out;
}

void record_derivative(IngestRun& run, int64_t asset_id, std::string_view kind,
                       const std::string& path, uint32_t dim, uint8_t quality) {
  // The size is read before the UTF-8 check, and a missing file records 0 bytes.
  const int64_t bytes = size_or_zero(path);
  // This throw escapes complete_derivatives, and ingest_group then reports the whole group as
  // failed in hash_errors.
  if (!utf8::is_valid(path)) throw Error("derivative path not UTF-8");
  auto conn = run.db.writer();
  upsert_derivative(*conn, asset_id, std::string(kind), path, bytes, dim, quality);
}

// Makes the derivatives the asset lacks. A failure to make the files is recorded in the
// run's list and is no failure of the group; any other failure is thrown.
void complete_derivatives(IngestRun& run, const PhotoGroup& group, int64_t asset_id,
                          const std::string& hash) {
  bool has_thumb = false, has_preview = false;
  {
    // This block ends the writer's use before the slow image work starts.
    auto conn = run.db.writer();
    has_thumb = derivative_path_for_asset(*conn, asset_id, std::string(kThumbKind)).has_value();
    has_preview =
        derivative_path_for_asset(*conn, asset_id, std::string(kPreviewKind)).has_value();
  }
  if (has_thumb && has_preview) return;

  const std::string& source = group.secondary;
  std::optional<std::string> exiftool;
  // ExifTool is handed over only for raw sources.
  if (photo_kind_of(utf8::lossy(source)) == PhotoKind::Raw) exiftool = run.exiftool;

  const std::filesystem::path dir = catalog_derivative_dir(run.app, hash);
  const std::string preview_path = (dir / preview_file_name(hash)).string();
  const std::string thumb_path = (dir / thumb_file_name(hash)).string();
  std::optional<DerivativeSpec> preview, thumb;
  std::optional<std::string> alt_source;
  if (!has_preview) preview = DerivativeSpec{preview_path, run.preview_dim, run.preview_quality};
  if (!has_thumb) thumb = DerivativeSpec{thumb_path, kThumbDim, kThumbQuality};
  // When the preview already exists, its file is passed as an alternative source for the
  // thumbnail.
  if (has_preview) alt_source = preview_path;

  std::pair<uint32_t, uint32_t> size;
  try {
    size = make_catalog_derivatives(source, exiftool, preview, thumb, alt_source);
  } catch (const std::exception& e) {
    run.derivative_errors.add(fmt::format("{}: {}", utf8::lossy(source), e.what()));
    return;
  }
  if (preview) record_derivative(run, asset_id, kPreviewKind, preview_path, preview->dim, preview->quality);
  if (thumb) record_derivative(run, asset_id, kThumbKind, thumb_path, kThumbDim, kThumbQuality);

  auto conn = run.db.writer();
  // COALESCE fills the width and height only when they are still null, so existing dimensions are
  // kept.
  SQLite::Statement q(*conn,
                      "UPDATE cat_assets SET width = COALESCE(width, ?1), height = "
                      "COALESCE(height, ?2), updated_at = CURRENT_TIMESTAMP WHERE id = ?3");
  q.bind(1, static_cast<int64_t>(size.first));
  q.bind(2, static_cast<int64_t>(size.second));
  q.bind(3, static_cast<int64_t>(asset_id));
  q.exec();
}

}  // namespace

GroupOutcome ingest_group(IngestRun& run, const PhotoGroup& group,
                          const std::vector<std::string>& people,
                          const std::vector<std::string>& keywords) {
  std::string hash;
  try {
    // A hashing failure fails the group before any row is written.
    hash = hash_file_sha256(group.primary);
  } catch (const std::exception& e) {
    run.hash_errors.add(fmt::format("{}: {}", utf8::lossy(group.primary), e.what()));
    return GroupOutcome::kFailed;
  }

  try {
    auto capture_at = read_capture_time(group.primary);
    // For example, a raw primary without a capture time falls back to its JPEG secondary; with
    // neither, capture_at stays empty.
    if (!capture_at) capture_at = read_capture_time(group.secondary);

    std::vector<InstanceValues> instances;
    instances.reserve(group.members.size());
    for (const auto& m : group.members) {
      InstanceValues v;
      // For example, mount "/Volumes/A" and member "/Volumes/A/x/y.jpg" give "x/y.jpg".
      v.rel_path = path_on_volume(m.path, run.mount_path);
      v.filename = utf8::lossy(std::filesystem::path(m.path).filename().native());
      v.bytes = size_or_zero(m.path);
      v.role = &m.role;
      instances.push_back(std::move(v));
    }

    const AssetWrite written =
        write_asset(run, hash, capture_at, list_text(people), list_text(keywords), instances);
    // Runs after the commit, so a throw here reports the group as failed while its asset and
    // instance rows remain.
    complete_derivatives(run, group, written.asset_id, hash);
    return written.outcome;
  } catch (const std::exception& e) {
    // The log gets the full message, while the list gets only e.what().
    ingest_log()->warn("catalog group failed: {}", full_message(e));
    run.hash_errors.add(fmt::format("{}: {}", utf8::lossy(group.primary), e.what()));
    return GroupOutcome::kFailed;
  }
}

}  // namespace tessary::catalog
