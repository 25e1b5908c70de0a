#include "commands/file_browser.h"

#include <string>

#include "catalog/photo_kind.h"
#include "commands/blocking_task.h"
#include "jobs/file_browser.h"
#include "platform/reveal.h"

namespace tessary {
namespace {

ipc::Json browse_list_mounts(const Call&) {
  ipc::Json out = ipc::Json::array();
  for (const auto& m : jobs::list_mounts()) out.push_back(jobs::to_json(m, true));
  return out;
}

ipc::Json browse_list_volumes(const Call&) {
  ipc::Json out = ipc::Json::array();
  for (const auto& m : jobs::list_camera_cards()) out.push_back(jobs::to_json(m, false));
  return out;
}

ipc::Json browse_list_directory(const Call& c) {
  const auto path = c.args.get<std::string>("path");
  ipc::Json out = ipc::Json::array();
  for (const auto& e : jobs::list_directory(path)) out.push_back(jobs::to_json(e));
  return out;
}

ipc::Json browse_list_photos(const Call& c) {
  const auto folder = c.args.get<std::string>("folder");
  const auto recursive = c.args.get<bool>("recursive");
  ipc::Json out = ipc::Json::array();
  // A C path cannot hold a NUL byte; such a folder names nothing.
  if (folder.find('\0') != std::string::npos) return out;
  for (const auto& e : catalog::list_photo_files(folder, recursive)) {
    out.push_back(catalog::to_json(e));
  }
  return out;
}

ipc::Json fs_read_text_file(const Call& c) {
  return jobs::read_text_file(c.args.get<std::string>("path"));
}

ipc::Json volumes_eject(const Call& c) {
  jobs::eject_volume(c.args.get<std::string>("path"));
  return nullptr;
}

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
  table.add("browse_list_mounts", browse_list_mounts);
  table.add("browse_list_volumes", browse_list_volumes);
  table.add("browse_home_dir", [](const Call&) -> ipc::Json { return jobs::home_dir(); });
  table.add("browse_list_directory", browse_list_directory);
  table.add("browse_list_photos", browse_list_photos);
  table.add("fs_read_text_file", fs_read_text_file);
  table.add("volumes_eject", volumes_eject);
  table.add("shell_reveal_in_finder", shell_reveal_in_finder);
}

}  // namespace tessary
