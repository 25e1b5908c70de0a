#include "setup.h"

#include <system_error>

#include "app_config.h"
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
}

}  // namespace tessary
