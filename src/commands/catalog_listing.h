// Read-only catalog commands: the asset listing and search, one asset's detail, the
// totals, and the folder tree.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_catalog_listing_commands(CommandTable& table);

}  // namespace tessary
