// The application's menu bar: Tessary, Edit, View, Window and Help. Custom items carry
// the id that goes to the menu-event handler; Ctrl stands where macOS has Cmd. The
// system items of macOS map to their GTK counterparts: About opens an About dialog,
// Hide and Minimize iconify the window, Zoom toggles maximising, Toggle Full Screen
// (F11) toggles full screen, and the Edit items run the web view's editing commands.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

namespace tessary::shell {

struct MenuTargets {
  GtkWindow* window;
  WebKitWebView* view;
  GdkPixbuf* about_logo;                               // 128 x 128
  std::function<void(std::string_view id)> on_custom;  // the menu-event handler
};

// Builds the menu bar with its accelerators (added to `accel`). Throws tessary::Error
// when a widget cannot be made.
GtkWidget* build_menu_bar(const MenuTargets& targets, GtkAccelGroup* accel);

}  // namespace tessary::shell
