// The desktop's setup: build and install the menu bar, then the services shared with the
// CLI (setup_services). A menu that cannot be built is logged and start-up goes on
// without it.
#pragma once

#include <functional>
#include <string_view>

#include "app_state.h"
#include "shell/window.h"

namespace tessary::shell {

void desktop_setup(AppState& app, MainWindow& window, GdkPixbuf* about_logo,
                   std::function<void(std::string_view)> menu_handler);

}  // namespace tessary::shell
