// The zip export command: zip_export_run packs the selected photos into one archive on the
// blocking pool and answers with the per-file outcomes. Nothing is recorded.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_zip_export_commands(CommandTable& table);

}  // namespace tessary
