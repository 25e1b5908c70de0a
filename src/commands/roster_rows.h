// Commands on a roster's rows and team settings: roster_rows_list, roster_rows_replace,
// roster_rows_update, roster_rows_delete, roster_team_settings_list,
// roster_team_settings_replace. Each runs on the writer connection, reads included; a
// replace decodes every element before it takes the lock and keeps the lock for its whole
// transaction.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_roster_row_commands(CommandTable& table);

}  // namespace tessary
