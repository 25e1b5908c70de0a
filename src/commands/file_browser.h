// File browser commands the web UI calls: revealing a photo's file in the file manager.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_file_browser_commands(CommandTable& table);

}  // namespace tessary
