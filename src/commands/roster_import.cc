#include "commands/roster_import.h"

#include <string>
#include <utility>

#include "commands/blocking_task.h"
#include "rosters/import.h"

namespace tessary {
namespace {

ipc::Json roster_import_read(const Call& c) {
  const auto path = c.args.get<std::string>("path");
  // A whole file or sheet is read and held at once: off the worker, on the blocking pool.
  rosters::RosterImport read = on_blocking_pool(
      c, "import task failed", [&path] { return rosters::read_roster_file(path); });
  return rosters::to_json(std::move(read));
}

}  // namespace

void register_roster_import_commands(CommandTable& table) {
  table.add("roster_import_read", roster_import_read);
}

}  // namespace tessary
