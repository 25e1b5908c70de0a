#include "setup.h"

#include <system_error>

#include "app_config.h"
#include "commands/dir_watch.h"
#include "core/log.h"
#include "core/process_exit.h"
#include "platform/paths.h"

namespace tessary {

void setup_services(AppState& app) {
  auto data_dir = platform::app_data_dir(config::kIdentifier);
  if (!data_dir) fatal("could not resolve app data dir");
  std::error_code ignored;
  std::filesystem::create_directories(*data_dir, ignored);
  app.paths.data_dir = *data_dir;
  if (auto cache = platform::app_cache_dir(config::kIdentifier)) app.paths.cache_dir = *cache;

  try {
    install_dir_watch(app);
  } catch (const std::exception& e) {
    log::target(log::kRoot)->warn("dir watcher install failed: {}", e.what());
  }
}

}  // namespace tessary
