// Rebuilding the catalog's previews after the preview settings changed, and counting how
// many previews already match them.
//
// A regeneration is a catalog task like an ingest: it shares the ingest's busy and cancel
// flags (ingest.h) and reports on `catalog-ingest-progress` with phase "regenerate" every
// 25 items and once at the end. Each asset is rebuilt from a copy on a drive that is
// online now, preferring a "jpeg" copy, then "original", then "raw". Only the preview is
// rebuilt; its file is replaced by rename, so a failed rebuild leaves the old one.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary {
struct AppState;
}
namespace tessary::db {
class DbPool;
}

namespace tessary::catalog {

class VolumeIdentities;

inline constexpr std::string_view kCatalogTaskBusyMessage =
    "A catalog task is already running — watch the tasks tray.";
inline constexpr uint64_t kRegenerateProgressEvery = 25;
inline constexpr uint64_t kRegenerateWarningCap = 25;

struct RegenerateInstance {
  std::string role;
  int64_t volume_id = 0;
  std::string rel_path;
};

// One catalog asset that has at least one file.
struct RegenerateItem {
  int64_t asset_id = 0;
  std::string content_hash;
  // The stored preview's gen_dim and gen_quality, when both are set.
  std::optional<std::pair<int64_t, int64_t>> stored;
  std::vector<RegenerateInstance> instances;  // in query order
};

struct VolumeMount {
  std::optional<std::string> mount_path;
  bool online = false;
};
using VolumeMap = std::map<int64_t, VolumeMount>;

// The absolute path of the first instance with `role` whose drive is online and which is
// a regular file now, else none.
std::optional<std::string> find_online_instance(const RegenerateItem& item,
                                                const VolumeMap& volumes, std::string_view role);

// The mount path without trailing '/', then '/', then the relative path.
std::string absolute_instance_path(const std::string& mount_path, const std::string& rel_path);

struct RegenerateReport {
  uint64_t total = 0;
  uint64_t regenerated = 0;
  uint64_t skipped_offline = 0;
  uint64_t skipped_current = 0;
  uint64_t errors = 0;
  bool cancelled = false;
  uint32_t preview_dim = 0;
  uint8_t preview_quality = 0;
};

nlohmann::ordered_json to_json(const RegenerateReport& report);

// The whole run, blocking; the caller holds the busy flag. `force` rebuilds current
// previews too. Throws the database error's text when the volumes or assets cannot be
// read, "regenerate task join: <reason>" when a worker could not run.
RegenerateReport run_regenerate_previews(AppState& app, VolumeIdentities& identities, bool force);

struct PreviewStats {
  int64_t total = 0;
  int64_t matching = 0;
  uint32_t preview_dim = 0;
  uint8_t preview_quality = 0;
};

nlohmann::ordered_json to_json(const PreviewStats& stats);

// Preview rows, and those made at the current settings (files are not looked at).
PreviewStats read_preview_stats(db::DbPool& pool);

}  // namespace tessary::catalog
