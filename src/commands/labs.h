// The references experiment's commands: labs_status, labs_reference_report,
// labs_reference_eligibility. Each reads under the writer and writes nothing
// (processing/references_report.h).
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_labs_commands(CommandTable& table);

}  // namespace tessary
