// search_photos {roots, query}: photos found on disk below the roots, narrowed by the
// query (jobs/photo_search.h), as PhotoEntry records. The walks and ExifTool reads run on
// the blocking pool; the writer lock is held only while the rating rows are read.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_photo_search_commands(CommandTable& table);

}  // namespace tessary
