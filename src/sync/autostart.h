// Start-up: runs the catalog sync server when the user left it on (`catalog_sync_enabled`
// is exactly "true"). A failure is logged and start-up goes on without the server.
#pragma once

#include "app_state.h"

namespace tessary::sync {

inline constexpr const char* kSyncEnabledSetting = "catalog_sync_enabled";

void autostart_sync_server(AppState& app);

}  // namespace tessary::sync
