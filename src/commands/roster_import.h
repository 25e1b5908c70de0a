// The roster file import command: roster_import_read. It reads the file the user picked
// and answers its rows; it touches no database and no roster.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_roster_import_commands(CommandTable& table);

}  // namespace tessary
