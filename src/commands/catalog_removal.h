// Catalog removal commands: chosen assets, one folder of a drive, a whole drive.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_catalog_removal_commands(CommandTable& table);

}  // namespace tessary
