#include "commands/file_browser.h"

#include <string>

#include "commands/blocking_task.h"
#include "platform/reveal.h"

namespace tessary {
namespace {

// Resolves once the file manager has been asked; what it then shows (or that the file
// is missing) is its own business. The D-Bus round trip may take a moment, so it runs on
// the blocking pool.
ipc::Json shell_reveal_in_finder(const Call& c) {
  const auto path = c.args.get<std::string>("path");
  on_blocking_pool(c, "reveal task join", [&] { platform::reveal_in_file_manager(path); });
  return nullptr;
}

}  // namespace

void register_file_browser_commands(CommandTable& table) {
  table.add("shell_reveal_in_finder", shell_reveal_in_finder);
}

}  // namespace tessary
