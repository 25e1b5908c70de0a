// Cataloguing a folder from the UI: `catalog_ingest {root}` answers with the run's report;
// `catalog_ingest_cancel` asks a running catalog task to stop.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_catalog_ingest_commands(CommandTable& table);

}  // namespace tessary
