// Headshot indexing command: processing_index_headshots. The body runs on the command's
// worker, one headshot at a time (processing/index_headshots.h).
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_processing_headshot_commands(CommandTable& table);

}  // namespace tessary
