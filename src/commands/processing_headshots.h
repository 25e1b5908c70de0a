// Commands over subjects' headshots and reference faces: processing_index_headshots,
// processing_enroll_subject_from_folder, processing_reindex_jersey_numbers and
// processing_diagnose_subject. Each body runs on the command's worker and handles one file
// or subject at a time (processing/index_headshots.h, enroll.h, reindex_ocr.h, diagnose.h).
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_processing_headshot_commands(CommandTable& table);

}  // namespace tessary
