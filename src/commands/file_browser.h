// File browser commands: the removable drives and camera cards (`browse_list_mounts`,
// `browse_list_volumes`), the home folder, a folder's subfolders and photos, a text
// file's content, ejecting a drive, and revealing a file in the file manager (the one the
// web UI calls). None keeps state or touches the database; the listings never fail.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_file_browser_commands(CommandTable& table);

}  // namespace tessary
