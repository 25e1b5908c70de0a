/*
 * Re-attaches offline drive rows to removable volumes that are now mounted somewhere else,
 * matching them by filesystem UUID. It reads every volume row, marks which are online through
 * VolumeIdentities, then walks the mounted removable volumes that no online row uses, and gives
 * each one's path to the first offline row with the same UUID.
 */
#include "catalog/volume_relink.h"

#include <set>

#include <SQLiteCpp/Statement.h>

#include "catalog/rows.h"
#include "core/log.h"

namespace tessary::catalog {
namespace {
const auto& logger() {
  static const auto l = log::target("tessary_desktop_lib::commands::catalog");
  return l;
}
}  // namespace

void reconcile_volumes(db::DbPool& pool, VolumeIdentities& identities) {
  try {
    std::vector<VolumeRow> rows = read_volume_rows(*pool.writer());
    mark_online(rows, identities);
    std::vector<const VolumeRow*> offline;
    std::set<std::string> online_paths;
    for (const auto& r : rows) {
      if (r.is_online) {
        // An online row without a mount path adds an empty string to the set.
        online_paths.insert(r.mount_path.value_or(""));
      } else {
        offline.push_back(&r);
      }
    }
    if (offline.empty()) return;
    // Holds rows already re-linked, so two mounts reporting the same UUID cannot claim one row.
    std::set<std::int64_t> relinked;
    for (const auto& mount : platform::mounted_removable_volumes()) {
      std::string path = mount.string();
      if (online_paths.count(path) != 0) continue;
      auto uuid = identities.uuid_at(path);
      if (!uuid) continue;
      for (const VolumeRow* row : offline) {
        if (row->volume_uuid != *uuid || relinked.count(row->id) != 0) continue;
        {
          // The writer is taken only for this update and released at the block's end, before the
          // next mount is probed.
          auto conn = pool.writer();
          SQLite::Statement q(*conn,
                              "UPDATE cat_volumes SET mount_path = ?1, "
                              "last_seen_at = CURRENT_TIMESTAMP WHERE id = ?2");
          q.bind(1, path);
          q.bind(2, static_cast<std::int64_t>(row->id));
          q.exec();
        }
        relinked.insert(row->id);
        logger()->info("catalog: re-linked volume '{}' to {} by UUID", row->label, path);
        // One mount re-links at most one row.
        break;
      }
    }
  } catch (const std::exception& e) {
    logger()->warn("volume reconcile failed: {}", e.what());
  }
}

}  // namespace tessary::catalog
