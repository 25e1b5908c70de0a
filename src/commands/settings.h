// Commands on the settings table: settings_list, settings_get, settings_set. Each runs one
// statement on the writer connection.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_settings_commands(CommandTable& table);

}  // namespace tessary
