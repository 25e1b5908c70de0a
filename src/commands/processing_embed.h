// Metadata stamping commands: processing_embed_job writes every tagged photo of a job (the
// job runs on the blocking pool, one photo after another, so a long job keeps no command
// worker busy); processing_exiftool_version reports the ExifTool version.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_processing_embed_commands(CommandTable& table);

}  // namespace tessary
