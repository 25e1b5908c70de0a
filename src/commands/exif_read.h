// `processing_read_person_in_image` {filePaths}: the first person named in each photo, as
// [{file_path, person_in_image}] with null where none is named.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_exif_read_commands(CommandTable& table);

}  // namespace tessary
