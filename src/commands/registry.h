// The fixed command table of this build: every command module adds its own commands.
#pragma once

#include "dispatcher.h"

namespace tessary {

CommandTable build_command_table();

}  // namespace tessary
