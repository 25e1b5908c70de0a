// Re-linking catalogued drives that come back under another mount point, by UUID.
#pragma once

#include "catalog/volume_identities.h"
#include "db/pool.h"

namespace tessary::catalog {

// For each mounted removable drive that no online row uses, the first offline row with
// the drive's UUID gets the new mount path and a fresh last_seen_at. Database failures are
// logged ("volume reconcile failed: …") and end the step; nothing is reported.
void reconcile_volumes(db::DbPool& pool, VolumeIdentities& identities);

}  // namespace tessary::catalog
