// Team kit colour commands: team_color_status, team_color_add, team_color_remove,
// team_color_set_enabled (each holding the writer connection for all its statements, reads
// included) and team_color_sample_point, which decodes the photo on the command's worker
// and touches no database.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_team_color_commands(CommandTable& table);

}  // namespace tessary
