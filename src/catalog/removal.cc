/*
 * Removes catalog rows — chosen assets, the file instances in one folder of a drive, or a whole
 * drive — together with the derivative files no remaining row names. Each removal first collects
 * the derivative file paths of the assets that will go, then deletes rows, then unlinks only those
 * collected paths that no cat_derivatives row still holds, so a file named by a surviving row
 * stays. Folder and drive removals finish with an orphan sweep that deletes every asset left
 * without any file instance. Long id and path lists are split into chunks of kRemoveChunk so each
 * statement has a bounded number of placeholders.
 */
#include "catalog/removal.h"

#include <unistd.h>

#include <set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "catalog/folder_scope.h"
#include "core/error.h"
#include "db/columns.h"
#include "db/no_rows.h"
#include "db/pool.h"

namespace tessary::catalog {
namespace {

// Deletes every asset without an instance anywhere, not only the ones the current removal touched,
// and its count goes into assets_removed.
constexpr const char* kOrphanSweep =
    "DELETE FROM cat_assets WHERE NOT EXISTS (SELECT 1 FROM cat_file_instances i WHERE "
    "i.asset_id = cat_assets.id)";

// e.g. n = 3 gives "?,?,?"; callers pass n of at least 1, since their loops only run over
// non-empty lists.
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// Column 0 of each row in order, duplicates kept.
std::vector<std::string> collect_paths(SQLite::Statement& q) {
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(db::column_text(q, 0));
  return out;
}

// The paths no remaining cat_derivatives row names. A content hash rewritten in place
// (refreshing a file) leaves an asset's files under its old hash, where an asset of that
// old content may have its own files too.
std::vector<std::string> unclaimed(SQLite::Database& conn, std::vector<std::string> paths) {
  std::set<std::string> claimed;
  // Checks the paths in chunks of kRemoveChunk, collecting every path some row still names.
  for (size_t start = 0; start < paths.size(); start += kRemoveChunk) {
    const size_t n = std::min(kRemoveChunk, paths.size() - start);
    SQLite::Statement q(conn, fmt::format("SELECT file_path FROM cat_derivatives WHERE "
                                          "file_path IN ({})",
                                          placeholders(n)));
    for (size_t i = 0; i < n; ++i) q.bind(static_cast<int>(i + 1), paths[start + i]);
    while (q.executeStep()) claimed.insert(db::column_text(q, 0));
  }
  // With nothing claimed, the list comes back unchanged.
  if (claimed.empty()) return paths;
  std::erase_if(paths, [&](const std::string& p) { return claimed.count(p) > 0; });
  return paths;
}

// The scope's condition on `alias`.rel_path and its bound values after the drive id (?1).
struct Scope {
  std::string condition;
  std::vector<std::string> values;
};

// An empty folder means the drive's root and uses root_files_condition with no values; otherwise
// the prefix range's lower and upper bounds are bound from ?2 on, after the drive id at ?1.
Scope folder_scope(std::string_view alias, const std::string& folder) {
  if (folder.empty()) return {root_files_condition(alias), {}};
  PrefixRange r = folder_prefix_range(folder);
  return {folder_prefix_condition(alias, 2), {std::move(r.lower), std::move(r.upper)}};
}

// Values are bound at ?2, ?3 and on, in the order the scope lists them.
void bind_scope(SQLite::Statement& q, std::int64_t volume_id, const Scope& s) {
  q.bind(1, volume_id);
  for (size_t i = 0; i < s.values.size(); ++i) q.bind(static_cast<int>(i + 2), s.values[i]);
}

}  // namespace

// A failed unlink (missing file, no permission) is neither counted nor reported, so the count is
// of files actually deleted.
std::uint64_t remove_derivative_files(const std::vector<std::string>& paths) {
  std::uint64_t removed = 0;
  for (const auto& p : paths) {
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

// Works chunk by chunk on a writer connection taken per chunk; ids not in the catalog add nothing
// to assets_removed, and a repeated id counts once because the delete counts rows.
RemoveAssetsResult remove_assets(db::DbPool& pool, const std::vector<std::int64_t>& ids) {
  RemoveAssetsResult result;
  for (size_t start = 0; start < ids.size(); start += kRemoveChunk) {
    const size_t n = std::min(kRemoveChunk, ids.size() - start);
    const std::string list = placeholders(n);
    auto conn = pool.writer();
    SQLite::Statement paths_q(*conn,
                              fmt::format("SELECT file_path FROM cat_derivatives WHERE asset_id "
                                          "IN ({})",
                                          list));
    SQLite::Statement del(*conn, fmt::format("DELETE FROM cat_assets WHERE id IN ({})", list));
    for (size_t i = 0; i < n; ++i) {
      paths_q.bind(static_cast<int>(i + 1), ids[start + i]);
      del.bind(static_cast<int>(i + 1), ids[start + i]);
    }
    // Collected before the delete, while the asset ids still find their derivative rows.
    auto paths = collect_paths(paths_q);
    result.assets_removed += static_cast<std::uint64_t>(del.exec());
    result.derivative_files_removed += remove_derivative_files(unclaimed(*conn, std::move(paths)));
  }
  return result;
}

RemoveFolderResult remove_folder(db::DbPool& pool, std::int64_t volume_id,
                                 const std::string& folder) {
  RemoveFolderResult result;
  result.folder = folder;
  auto conn = pool.writer();
  // Files of the assets with no file outside the scope (and of assets with no file at
  // all): exactly the assets the sweep below removes.
  const Scope inner = folder_scope("i", folder);
  SQLite::Statement paths_q(
      *conn, fmt::format("SELECT d.file_path FROM cat_derivatives d WHERE NOT EXISTS (SELECT 1 "
                         "FROM cat_file_instances i WHERE i.asset_id = d.asset_id AND NOT "
                         "(i.volume_id = ?1 AND {}))",
                         inner.condition));
  bind_scope(paths_q, volume_id, inner);
  auto paths = collect_paths(paths_q);

  // A second scope is built because the DELETE names the table itself while the query above uses
  // the alias "i".
  const Scope scope = folder_scope("cat_file_instances", folder);
  SQLite::Statement del(*conn, fmt::format("DELETE FROM cat_file_instances WHERE volume_id = ?1 "
                                           "AND {}",
                                           scope.condition));
  bind_scope(del, volume_id, scope);
  del.exec();
  SQLite::Statement sweep(*conn, kOrphanSweep);
  // Includes assets that had no instance before this call, as the sweep is catalog-wide.
  result.assets_removed = static_cast<std::uint64_t>(sweep.exec());
  result.derivative_files_removed = remove_derivative_files(unclaimed(*conn, std::move(paths)));
  return result;
}

ForgetVolumeResult forget_volume(db::DbPool& pool, std::int64_t volume_id) {
  ForgetVolumeResult result;
  // A missing drive throws "volume <id>: " followed by the no-rows text, and any other look-up
  // error is wrapped with the id the same way; this writer is released before the next one is
  // taken.
  try {
    auto conn = pool.writer();
    SQLite::Statement q(*conn, "SELECT label FROM cat_volumes WHERE id = ?1");
    q.bind(1, volume_id);
    if (!q.executeStep()) throw Error(std::string(db::kNoRows));
    result.volume_label = db::column_text(q, 0);
  } catch (const std::exception& e) {
    throw Error(fmt::format("volume {}: {}", volume_id, e.what()));
  }

  auto conn = pool.writer();
  // Derivatives of assets that have no instance on any other drive, including assets with no
  // instance at all.
  SQLite::Statement paths_q(*conn,
                            "SELECT d.file_path FROM cat_derivatives d WHERE NOT EXISTS (SELECT "
                            "1 FROM cat_file_instances i WHERE i.asset_id = d.asset_id AND "
                            "i.volume_id != ?1)");
  paths_q.bind(1, volume_id);
  auto paths = collect_paths(paths_q);
  SQLite::Statement del(*conn, "DELETE FROM cat_volumes WHERE id = ?1");
  del.bind(1, volume_id);
  del.exec();
  // The sweep then deletes the assets left without any instance once the drive row is gone.
  SQLite::Statement sweep(*conn, kOrphanSweep);
  result.assets_removed = static_cast<std::uint64_t>(sweep.exec());
  result.derivative_files_removed = remove_derivative_files(unclaimed(*conn, std::move(paths)));
  return result;
}

nlohmann::ordered_json to_json(const RemoveAssetsResult& r) {
  // Keys stay in the order listed here.
  return nlohmann::ordered_json{{"assets_removed", r.assets_removed},
                                {"derivative_files_removed", r.derivative_files_removed}};
}

nlohmann::ordered_json to_json(const RemoveFolderResult& r) {
  return nlohmann::ordered_json{{"folder", r.folder},
                                {"assets_removed", r.assets_removed},
                                {"derivative_files_removed", r.derivative_files_removed}};
}

nlohmann::ordered_json to_json(const ForgetVolumeResult& r) {
  return nlohmann::ordered_json{{"volume_label", r.volume_label},
                                {"assets_removed", r.assets_removed},
                                {"derivative_files_removed", r.derivative_files_removed}};
}

}  // namespace tessary::catalog
