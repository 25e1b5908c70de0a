// The roster file export commands, rosters_export_tsv and rosters_export_xlsx, and the
// roster fetch from the captioning service through the maker's API server,
// roster_lorv_leagues, roster_lorv_teams and roster_lorv_roster. None of them touches a
// roster: the caller stores what it fetched, and composes what it exports.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_roster_export_commands(CommandTable& table);

}  // namespace tessary
