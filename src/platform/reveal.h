// Showing a file in the desktop's file manager, the way "Reveal in Finder" does on a Mac.
//
// First the freedesktop FileManager1 D-Bus interface (ShowItems with the file's URI),
// which opens the folder with the file selected; when no session bus or no file manager
// answers there, the file's folder is opened with xdg-open. Neither way waits for the
// file manager itself.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tessary::platform {

// Reveals `path`. Throws tessary::Error with the system's error text when neither way
// can be started. The path is handed over as it is: a missing file is the file
// manager's to report.
void reveal_in_file_manager(const std::string& path);

// The D-Bus half alone: true when a FileManager1 service accepted the call within
// `timeout`. The session bus is the one DBUS_SESSION_BUS_ADDRESS names, else the
// socket at $XDG_RUNTIME_DIR/bus; no bus is ever started for this.
bool show_items_over_dbus(const std::string& path, std::chrono::milliseconds timeout);

// Starts `argv` with the application's standard streams and returns at once; the child
// is reaped in the background. Throws tessary::Error with strerror's text when it cannot
// be started.
void launch_detached(const std::vector<std::string>& argv);

}  // namespace tessary::platform
