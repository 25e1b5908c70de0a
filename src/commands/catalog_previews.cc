/*
 * Registers the preview commands. Regeneration shares the catalog busy flag with the ingest, so
 * only one catalog task runs at a time, while the stats and estimate commands run without claiming
 * it.
 */
#include "commands/catalog_previews.h"

#include <string>

#include "catalog/estimate.h"
#include "catalog/ingest.h"
#include "catalog/regenerate.h"
#include "commands/catalog.h"
#include "core/error.h"

namespace tessary {
namespace {

// Clears the busy flag however the task ends.
struct BusyClaim {
  ~BusyClaim() { catalog::catalog_task_busy.store(false); }
};

ipc::Json catalog_regenerate_previews(const Call& c) {
  c.db();
  catalog::VolumeIdentities& ids = volume_identities(c);
  const bool force = c.args.get<bool>("force");
  // A refused claim reports kCatalogTaskBusyMessage, not the ingest's own busy message.
  if (catalog::catalog_task_busy.exchange(true)) {
    throw Error(std::string(catalog::kCatalogTaskBusyMessage));
  }
  BusyClaim claim;
  // Cleared after the claim, so a cancel left over from an earlier task does not stop this one.
  catalog::catalog_task_cancel.store(false);
  AppState& app = c.app;
  auto report = app.pools.blocking(
      [&app, &ids, force] { return catalog::run_regenerate_previews(app, ids, force); });
  return catalog::to_json(report);
}

ipc::Json catalog_preview_stats(const Call& c) {
  // Reads the stats straight from the pool returned by c.db(), on the calling thread.
  return catalog::to_json(catalog::read_preview_stats(c.db()));
}

ipc::Json catalog_estimate_previews(const Call& c) {
  db::DbPool& pool = c.db();
  const auto root = c.args.get<std::string>("root");
  auto estimate =
      c.app.pools.blocking([&] { return catalog::estimate_previews(pool, c.app.resources, root); });
  return catalog::to_json(estimate);
}

}  // namespace

void register_catalog_previews_commands(CommandTable& table) {
  table.add("catalog_regenerate_previews", catalog_regenerate_previews);
  table.add("catalog_preview_stats", catalog_preview_stats);
  table.add("catalog_estimate_previews", catalog_estimate_previews);
}

}  // namespace tessary
