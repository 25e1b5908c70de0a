/*
 * Runs catalog ingests one at a time. catalog_ingest claims the shared busy flag, clears the
 * cancel flag and runs the ingest on the blocking pool. catalog_ingest_cancel only sets the cancel
 * flag.
 */
#include "commands/catalog_ingest.h"

#include <string>

#include "catalog/ingest.h"
#include "commands/catalog.h"
#include "core/error.h"

namespace tessary {
namespace {

// Clears the busy flag however the task ends.
struct BusyClaim {
  ~BusyClaim() { catalog::catalog_task_busy.store(false); }
};

ipc::Json catalog_ingest(const Call& c) {
  c.db();
  volume_identities(c);
  const auto root = c.args.get<std::string>("root");
  // exchange checks and claims the flag in one step. A second call that finds it true fails with
  // the busy message and leaves the claim with the first call.
  if (catalog::catalog_task_busy.exchange(true)) throw Error(std::string(catalog::kIngestBusyMessage));
  // Created only after a successful claim, so a refused call never clears another task's flag.
  BusyClaim claim;
  // Resets any cancel request left over from an earlier task.
  catalog::catalog_task_cancel.store(false);
  AppState& app = c.app;
  auto report = app.pools.blocking([&app, &root] { return catalog::run_catalog_ingest(app, root); });
  return catalog::to_json(report);
}

ipc::Json catalog_ingest_cancel(const Call&) {
  catalog::catalog_task_cancel.store(true);
  return nullptr;
}

}  // namespace

void register_catalog_ingest_commands(CommandTable& table) {
  table.add("catalog_ingest", catalog_ingest);
  table.add("catalog_ingest_cancel", catalog_ingest_cancel);
}

}  // namespace tessary
