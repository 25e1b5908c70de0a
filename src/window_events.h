// What the window shell does with menu choices and window events, apart from the widgets.
//
// `on_menu_event`: "app_quit" ends the process at once with status 0, or, while a
// face-matching run is marked active (PairmarkActive), asks the UI with `confirm-quit`
// and returns; every other id goes to the UI as `menu-event` with the id as payload.
// `on_window_event`: a close request is let through, or, while the run is active,
// prevented (the caller keeps the window open) after `confirm-quit` is sent.
// Both run on the event-loop thread and never fail: an event that cannot be delivered
// is dropped.
#pragma once

#include <string_view>

#include "app_state.h"

namespace tessary {

void on_menu_event(AppState& app, std::string_view id);

enum class WindowEvent { kCloseRequested, kOther };
enum class WindowEventOutcome { kProceed, kPreventClose };

WindowEventOutcome on_window_event(AppState& app, WindowEvent event);

}  // namespace tessary
