/*
 * Routes the quit menu choice and window close requests through the face-matching run flag. While
 * the flag is set, the UI is asked to confirm with `confirm-quit` instead of the process quitting
 * or the window closing.
 */
#include "window_events.h"

#include "core/process_exit.h"

namespace tessary {

void on_menu_event(AppState& app, std::string_view id) {
  if (id == "app_quit") {
    if (app.pairmark_active.load()) {
      app.events.emit("confirm-quit", nullptr);
      return;
    }
    exit_now(0);
  }
  app.events.emit("menu-event", nlohmann::ordered_json(std::string(id)));
}

WindowEventOutcome on_window_event(AppState& app, WindowEvent event) {
  if (event != WindowEvent::kCloseRequested) return WindowEventOutcome::kProceed;
  if (!app.pairmark_active.load()) return WindowEventOutcome::kProceed;
  app.events.emit("confirm-quit", nullptr);
  return WindowEventOutcome::kPreventClose;
}

}  // namespace tessary
