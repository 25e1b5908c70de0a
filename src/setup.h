// The one-time start-up of the application's services, in a fixed order: resolve the
// data folder, open the database, register the shared state, start the services. The
// desktop shell builds its menu first and then calls this; the CLI calls it directly.
// Only a missing data folder or a database that cannot be opened stop start-up.
#pragma once

#include "app_state.h"

namespace tessary {

void setup_services(AppState& app);

}  // namespace tessary
