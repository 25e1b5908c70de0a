// The catalog's commands (drives and folders, listing, ingest, removal, export).
#pragma once

#include "dispatcher.h"

namespace tessary {

namespace catalog {
class VolumeIdentities;
}

// The drive-identity cache of this process (created by setup).
catalog::VolumeIdentities& volume_identities(const Call& c);

void register_catalog_commands(CommandTable& table);

}  // namespace tessary
