// The detection run command: processing_detect_job awaits the run of processing/detect.h
// for one job and answers its summary, or its failure text unchanged. A second call for a
// job whose run is still going is refused.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_processing_detect_commands(CommandTable& table);

}  // namespace tessary
