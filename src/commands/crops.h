// Crop commands: crops_set, crops_get, crops_get_batch, crops_clear. Each holds the writer
// connection for its statements; crops_get_batch holds it across all of its chunks.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_crops_commands(CommandTable& table);

}  // namespace tessary
