/*
 * Registers the three removal commands. Each decodes its arguments and runs its removal on the
 * blocking pool through on_blocking_pool, whose join context names the command when a failure is
 * not the work's own.
 */
#include "commands/catalog_removal.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "catalog/removal.h"
#include "commands/blocking_task.h"
#include "core/error.h"
#include "db/pool.h"

namespace tessary {
namespace {

ipc::Json catalog_remove_assets(const Call& c) {
  db::DbPool& pool = c.db();
  const auto ids = c.args.get<std::vector<std::int64_t>>("assetIds");
  // An empty id list answers with a default RemoveAssetsResult and never reaches the blocking
  // pool.
  if (ids.empty()) return catalog::to_json(catalog::RemoveAssetsResult{});
  // The lambda captures pool and ids by reference. on_blocking_pool returns the work's result, so
  // the work has finished before they go out of scope.
  return catalog::to_json(on_blocking_pool(c, "catalog remove task join",
                                           [&] { return catalog::remove_assets(pool, ids); }));
}

ipc::Json catalog_remove_folder(const Call& c) {
  db::DbPool& pool = c.db();
  const auto volume_id = c.args.get<std::int64_t>("volumeId");
  const auto folder = c.args.get<std::string>("folder");
  // The volume id and folder string are passed through as decoded.
  return catalog::to_json(on_blocking_pool(c, "catalog remove folder task join", [&] {
    return catalog::remove_folder(pool, volume_id, folder);
  }));
}

ipc::Json catalog_forget_volume(const Call& c) {
  db::DbPool& pool = c.db();
  const auto volume_id = c.args.get<std::int64_t>("volumeId");
  // Forgetting a drive takes only its id.
  return catalog::to_json(on_blocking_pool(c, "catalog forget volume task join", [&] {
    return catalog::forget_volume(pool, volume_id);
  }));
}

}  // namespace

void register_catalog_removal_commands(CommandTable& table) {
  table.add("catalog_remove_assets", catalog_remove_assets);
  table.add("catalog_remove_folder", catalog_remove_folder);
  table.add("catalog_forget_volume", catalog_forget_volume);
}

}  // namespace tessary
