// The one-time start-up of the application's services, in a fixed order: resolve the
// data folder, open the database, register the shared state, start the services. The
// desktop shell builds its menu first and then calls this; the CLI calls it directly.
// Only a missing data folder or a database that cannot be opened stop start-up.
#pragma once

#include <filesystem>
#include <optional>

#include "app_state.h"

namespace tessary {

void setup_services(AppState& app);

// Setup's engine step: loads the recognition engine once and registers it, or logs why it
// could not and goes on without it. `walk_start`: where developer look-ups walk up from.
void setup_local_engine(AppState& app, const std::optional<std::filesystem::path>& walk_start);

}  // namespace tessary
