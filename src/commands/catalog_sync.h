// Commands of the catalog sync server: catalog_sync_start, catalog_sync_stop,
// catalog_sync_status, catalog_sync_qr and catalog_sync_regenerate. Start and stop also
// remember the choice (`catalog_sync_enabled`) for the next launch.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_catalog_sync_commands(CommandTable& table);

}  // namespace tessary
