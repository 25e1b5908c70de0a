#include "shell/run.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_config.h"
#include "commands/registry.h"
#include "core/log.h"
#include "core/process_exit.h"
#include "dispatcher.h"
#include "shell/app_context.h"
#include "shell/bridge.h"
#include "shell/desktop_setup.h"
#include "shell/logo.h"
#include "shell/window.h"
#include "window_events.h"

namespace tessary::shell {
namespace {

struct Options {
  bool automation = false;
};

Options parse_options(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) opts.automation = true;
  }
  return opts;
}

// What the window shell is given before it is built, in this order: the platform
// facilities, the menu-event handler, the window-event handler, the command dispatcher
// and the setup hook.
struct ShellBuilder {
  // Facilities: files, dialogs (alert and confirm are WebKit's native GTK dialogs),
  // shell (outside links: see MainWindow), process.
  std::function<void(std::string_view)> menu_handler;
  std::function<WindowEventOutcome(WindowEvent)> window_handler;
  Dispatcher* invoke_handler = nullptr;
  std::function<void(MainWindow&)> setup_hook;
};

GdkPixbuf* pixbuf_from_rgba(std::vector<std::uint8_t> rgba, int size) {
  auto* pixels = new std::vector<std::uint8_t>(std::move(rgba));
  return gdk_pixbuf_new_from_data(
      pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
      [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, pixels);
}

}  // namespace

void run(int argc, char** argv) {
  log::install();
  install_abort_handler();
  install_terminate_handler();
  const Options opts = parse_options(argc, argv);
  g_set_prgname(std::string(config::kIdentifier).c_str());

  // The process ends with _exit, so nothing below is ever destroyed.
  static ShellEventSink events;
  static TaskPools pools;
  static AppState app(events, pools);
  static Dispatcher dispatcher(app, build_command_table());

  static ShellBuilder builder;
  builder.menu_handler = [](std::string_view id) { on_menu_event(app, id); };
  builder.window_handler = [](WindowEvent e) { return on_window_event(app, e); };
  builder.invoke_handler = &dispatcher;
  builder.setup_hook = [](MainWindow& window) {
    desktop_setup(app, window, pixbuf_from_rgba(render_logo(128), 128), builder.menu_handler);
  };

  static const AppContext context = build_app_context_on_large_stack();

  // Building the application: the display first.
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    fatal(std::string("tessary: cannot open display ") +
          (display && *display ? display : "(DISPLAY is not set)"));
  }
  static MainWindow window(context, WindowHandlers{builder.window_handler, builder.invoke_handler},
                           events, opts.automation);

  // The setup hook runs once, as soon as the loop has started.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        window.show_and_load();
        builder.setup_hook(window);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  gtk_main();

  std::fflush(stdout);
  std::fflush(stderr);
  exit_now(0);
}

}  // namespace tessary::shell
