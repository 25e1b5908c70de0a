// Folder browsing: `browse_thumbnail {filePath}` and `browse_preview {filePath}` answer
// with the path of a JPEG the web UI can show (a cached one, or the photo itself).
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_browse_commands(CommandTable& table);

}  // namespace tessary
