// The catalog's drives with their online flags, for work that runs outside a command (the
// drive-identity cache of the process when setup made one, else a fresh one).
#pragma once

#include <vector>

#include "catalog/rows.h"

namespace tessary {
struct AppState;
}

namespace tessary::catalog {

void mark_online_now(AppState& app, std::vector<VolumeRow>& rows);

}  // namespace tessary::catalog
