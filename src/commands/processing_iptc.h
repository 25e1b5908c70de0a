// IPTC person commands: processing_ingest_iptc_persons reads the person names written in a
// job's photos (ExifTool on the blocking pool, no lock held) and stores them in one
// transaction; processing_photo_iptc_persons lists a photo's stored names.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_processing_iptc_commands(CommandTable& table);

}  // namespace tessary
