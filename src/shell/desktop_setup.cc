#include "shell/desktop_setup.h"

#include "core/log.h"
#include "setup.h"
#include "shell/menu.h"

namespace tessary::shell {

void desktop_setup(AppState& app, MainWindow& window, GdkPixbuf* about_logo,
                   std::function<void(std::string_view)> menu_handler) {
  static const auto logger = log::target(log::kRoot);
  // The menu's targets live as long as the menu, that is, the process.
  static MenuTargets targets;
  targets = MenuTargets{window.window(), window.view(), about_logo, std::move(menu_handler)};
  try {
    window.install_menu_bar(build_menu_bar(targets, window.accel_group()));
  } catch (const std::exception& e) {
    logger->warn("failed to build menu: {}", full_message(e));
  }
  setup_services(app);
}

}  // namespace tessary::shell
