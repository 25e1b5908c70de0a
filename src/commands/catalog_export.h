// Catalog export commands: a selection of assets into a folder (HD previews with their
// metadata, or the original files), and one file to a path the user chose.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_catalog_export_commands(CommandTable& table);

}  // namespace tessary
