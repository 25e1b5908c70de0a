// Commands on rosters: rosters_list, rosters_get, rosters_create, rosters_update,
// rosters_delete, rosters_mark_fetched, rosters_mark_imported, rosters_detach_from_lorv.
// Each runs one statement on the writer connection, reads included.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_roster_commands(CommandTable& table);

}  // namespace tessary
