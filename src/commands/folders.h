// Folder commands of the file browser: `folder_create`, `folder_rename`, `folder_move`
// and `folder_trash` (see jobs/folders.h for the checks and their messages).
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_folder_commands(CommandTable& table);

}  // namespace tessary
