// The catalog's preview commands: `catalog_regenerate_previews {force}` rebuilds previews
// made at other settings (a catalog task: one at a time with the ingest),
// `catalog_preview_stats` counts those that match the settings, and
// `catalog_estimate_previews {root}` estimates the disk space a folder's derivatives
// would take.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_catalog_previews_commands(CommandTable& table);

}  // namespace tessary
