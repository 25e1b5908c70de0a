#include "setup.h"

#include <system_error>

#include "api/key_setting.h"
#include "app_config.h"
#include "catalog/volume_identities.h"
#include "commands/dir_watch.h"
#include "core/error.h"
#include "core/log.h"
#include "core/process_exit.h"
#include "db/pool.h"
#include "delivery/send_log.h"
#include "face/local/loader.h"
#include "photo_index/pass.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "processing/index_headshots.h"
#include "secrets/store.h"
#include "sync/autostart.h"

namespace tessary {

void setup_local_engine(AppState& app, const std::optional<std::filesystem::path>& walk_start) {
  static const auto logger = log::target(log::kRoot);
  try {
    app.engine = face::load_local_engine(app, walk_start);
    logger->info("local face engine ready — CoreML: {}", app.engine->coreml);
  } catch (const std::exception& e) {
    logger->info("local face engine unavailable — VPS path only: {}", full_message(e));
  }
}

void setup_services(AppState& app) {
  static const auto logger = log::target(log::kRoot);
  auto data_dir = platform::app_data_dir(config::kIdentifier);
  if (!data_dir) fatal("could not resolve app data dir");
  std::error_code ignored;
  std::filesystem::create_directories(*data_dir, ignored);
  app.paths.data_dir = *data_dir;
  if (auto cache = platform::app_cache_dir(config::kIdentifier)) app.paths.cache_dir = *cache;
  try {
    app.paths.resource_dir = platform::resource_dir();
  } catch (const std::exception& e) {
    logger->warn("resource dir unknown: {}", full_message(e));
  }
  app.volumes =
      std::make_shared<catalog::VolumeIdentities>(std::make_shared<platform::SystemVolumeProbe>());

  const auto db_path = *data_dir / "morvane-local.db";
  logger->info("opening db at {}", db_path.string());
  try {
    app.db = db::DbPool::open(db_path);
  } catch (const std::exception& e) {
    fatal("failed to open db: " + full_message(e));
  }
  // No send outlives its process: a row still 'running' was cut off when it ended.
  try {
    auto w = app.db->writer();
    if (const int n = delivery::fail_interrupted_sends(*w); n > 0) {
      logger->warn("{} FTP send(s) interrupted by the last exit marked failed", n);
    }
  } catch (const std::exception& e) {
    logger->error("marking interrupted FTP sends failed: {}", full_message(e));
  }

  // Without the secret store the app still runs; the features that need a secret say so.
  bool secrets_open = false;
  try {
    secrets::init(*data_dir);
    secrets_open = true;
  } catch (const std::exception& e) {
    logger->error("failed to initialize secrets store: {}", full_message(e));
  }
  if (secrets_open) {
    try {
      api::move_api_key_to_secret_store(*app.db);
    } catch (const std::exception& e) {
      logger->error("moving the VPS API key into the secret store failed: {}", full_message(e));
    }
  }

  sync::autostart_sync_server(app);

  setup_local_engine(app, face::working_folder());
  // Not awaited: re-embeds subjects whose references predate the current recogniser.
  processing::launch_embedding_heal(app);

  // Not awaited: the sweep waits a few seconds on its own, then works on a worker thread.
  photo_index::launch_sweep(app);

  try {
    install_dir_watch(app);
  } catch (const std::exception& e) {
    log::target(log::kRoot)->warn("dir watcher install failed: {}", e.what());
  }
}

}  // namespace tessary
