/*
 * Sets the online flags of the drive rows, using the process's VolumeIdentities when AppState
 * holds one, else a fresh one probing the system.
 */
#include "catalog/online_drives.h"

#include <memory>

#include "app_state.h"
#include "catalog/volume_identities.h"
#include "platform/volumes.h"

namespace tessary::catalog {

void mark_online_now(AppState& app, std::vector<VolumeRow>& rows) {
  if (app.volumes) {
    mark_online(rows, *app.volumes);
    return;
  }
  VolumeIdentities fresh(std::make_shared<platform::SystemVolumeProbe>());
  mark_online(rows, fresh);
}

}  // namespace tessary::catalog
