// The quit protocol's commands: `set_pairmark_active` stores the PairmarkActive flag;
// `force_quit` ends the process at once with status 0 and never answers.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_quit_commands(CommandTable& table);

}  // namespace tessary
