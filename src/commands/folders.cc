/*
 * Registers the four folder commands as lambdas that pass their string arguments straight to the
 * jobs folder functions and return the result as JSON.
 */
#include "commands/folders.h"

#include <string>

#include "jobs/folders.h"

namespace tessary {

void register_folder_commands(CommandTable& table) {
  table.add("folder_create", [](const Call& c) -> ipc::Json {
    return jobs::create_folder(c.args.get<std::string>("parentPath"),
                               c.args.get<std::string>("name"));
  });
  table.add("folder_rename", [](const Call& c) -> ipc::Json {
    return jobs::rename_folder(c.args.get<std::string>("path"), c.args.get<std::string>("newName"));
  });
  table.add("folder_move", [](const Call& c) -> ipc::Json {
    return jobs::move_folder(c.args.get<std::string>("path"),
                             c.args.get<std::string>("destParent"));
  });
  table.add("folder_trash", [](const Call& c) -> ipc::Json {
    jobs::trash_folder(c.args.get<std::string>("path"));
    // trash_folder gives nothing back that is used here, so the command answers null.
    return nullptr;
  });
}

}  // namespace tessary
