// Taking photos out of the catalog without touching the photos: chosen assets, everything
// catalogued in one folder of a drive, or a whole drive. Rows go first, through the writer
// connection, each statement committing by itself; then the thumbnail and preview files of
// the assets removed. The photo files are never opened, and the derivative folders stay.
//
// The files are deleted while the writer is still held, right after the statements that
// removed their rows: an ingest can then not re-create the same content (same derivative
// paths) in between and lose its new files. A path another asset's row still names is
// left alone.
//
// The orphan sweep of the folder and drive removals deletes every asset without a file.
// It cannot catch an asset an ingest is writing: the ingest commits an asset together with
// its files in one transaction on the same writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::db {
class DbPool;
}

namespace tessary::catalog {

inline constexpr size_t kRemoveChunk = 500;

struct RemoveAssetsResult {
  std::uint64_t assets_removed = 0;
  std::uint64_t derivative_files_removed = 0;
};

struct RemoveFolderResult {
  std::string folder;
  std::uint64_t assets_removed = 0;
  std::uint64_t derivative_files_removed = 0;
};

struct ForgetVolumeResult {
  std::string volume_label;
  std::uint64_t assets_removed = 0;
  std::uint64_t derivative_files_removed = 0;
};

// Deletes each path as a file, in order; one that cannot be deleted (gone, a folder,
// refused) is passed over silently. Returns how many were deleted.
std::uint64_t remove_derivative_files(const std::vector<std::string>& paths);

// Database errors are thrown unchanged.
RemoveAssetsResult remove_assets(db::DbPool& pool, const std::vector<std::int64_t>& ids);
RemoveFolderResult remove_folder(db::DbPool& pool, std::int64_t volume_id,
                                 const std::string& folder);
// An unknown drive: tessary::Error "volume <id>: Query returned no rows".
ForgetVolumeResult forget_volume(db::DbPool& pool, std::int64_t volume_id);

nlohmann::ordered_json to_json(const RemoveAssetsResult& r);
nlohmann::ordered_json to_json(const RemoveFolderResult& r);
nlohmann::ordered_json to_json(const ForgetVolumeResult& r);

}  // namespace tessary::catalog
