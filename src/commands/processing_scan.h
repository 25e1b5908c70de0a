// Job photo commands: processing_scan_folder, processing_scan_paths,
// processing_list_photos, processing_status_counts. The scans walk and read files with no
// lock held and then take the writer once; the reads hold it for their one query.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_processing_scan_commands(CommandTable& table);

}  // namespace tessary
