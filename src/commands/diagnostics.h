// `diagnostics_report`: one pass over the machine's and the application's health (system
// version, the browse-thumbnail cache, ExifTool, the recognition engine, the database),
// each probe's outcome written into its field. Only an unresolvable home folder fails it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "dispatcher.h"
#include "platform/resources.h"

namespace tessary {

// What the report asks the system; tests replace parts of it.
struct DiagnosticsProbes {
  // The ExifTool program, or throws with the locator's message.
  std::function<std::filesystem::path()> exiftool_path;
  // The browse-thumbnail cache folder, or empty when the home folder cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> cache_dir;
};

DiagnosticsProbes system_diagnostics_probes(const platform::ResourceLookup& resources);

// The report; throws tessary::Error "cache dir: {}" when the home folder cannot be resolved.
ipc::Json diagnostics_report(AppState& app, db::DbPool& pool, const DiagnosticsProbes& probes);

void register_diagnostics_commands(CommandTable& table);

}  // namespace tessary
