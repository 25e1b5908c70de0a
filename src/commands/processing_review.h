// Review list commands: processing_list_review_queue, processing_list_face_detections,
// processing_job_match_summary, processing_review_source_counts. Each holds the writer for
// its statements and the reading of their rows (the summary once across all six) and
// answers after releasing it.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_processing_review_commands(CommandTable& table);

}  // namespace tessary
