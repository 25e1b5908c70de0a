/*
 * Registers the two folder-browsing commands, which read a filePath argument and answer with
 * whatever the browse cache functions return for that path.
 */
#include "commands/browse.h"

#include <string>

#include "catalog/browse_cache.h"

namespace tessary {

void register_browse_commands(CommandTable& table) {
  table.add("browse_thumbnail", [](const Call& c) -> ipc::Json {
    const auto path = c.args.get<std::string>("filePath");
    return catalog::browse_thumbnail(c.app, path);
  });
  table.add("browse_preview", [](const Call& c) -> ipc::Json {
    const auto path = c.args.get<std::string>("filePath");
    return catalog::browse_preview_path(c.app, path);
  });
}

}  // namespace tessary
