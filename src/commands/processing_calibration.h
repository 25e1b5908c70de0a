// Matcher diagnostics: processing_inspect_detection (the subjects nearest to one stored
// face), the four calibration flag commands and processing_calibration_report. The report
// holds the writer for all of its counts; every other body for its own steps only.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_processing_calibration_commands(CommandTable& table);

}  // namespace tessary
