// The window shell's own operations that the web UI calls over the bridge
// ("plugin:<facility>|<operation>", decided by access/permissions.h first): the open and
// save dialogs, the application's name, version and identifier, starting a window drag
// and toggling maximise, opening a web or mail target with the system's handler.
// Permitted operations that this shell does not provide reject with a plain text.
//
// Dialogs are GtkFileChooserNative, modal to the window. For end-to-end tests only, the
// environment variable TESSARY_DIALOG_SCRIPT may name a file of scripted answers, one JSON
// value per line (a path, a list of paths, or null for a cancel), taken in order, one per
// dialog; no dialog is shown then.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "ipc/payload.h"

namespace tessary::shell {

class Facilities {
 public:
  explicit Facilities(GtkWindow* window);

  // Runs a permitted operation on the main thread; exactly one of the two callbacks runs,
  // once, possibly later (dialogs).
  void call(const std::string& operation, const ipc::Json& args,
            std::function<void(ipc::Json)> resolve, std::function<void(std::string)> reject);

 private:
  GtkWindow* window_;
  std::string dialog_script_;  // empty: real dialogs
  std::size_t scripted_taken_ = 0;

  void dialog(bool save, const ipc::Json& args, std::function<void(ipc::Json)> resolve,
              std::function<void(std::string)> reject);
};

}  // namespace tessary::shell
