/*
 * Builds the GTK menu bar from a static table of submenus and items. Each item widget gets its
 * accelerator from the table and an activate handler. The handler's data pairs the caller's
 * MenuTargets with the table entry, and activate switches on the item's kind to call the custom
 * handler or to act on the window or the web view. That data holds plain pointers, so the
 * MenuTargets passed in must outlive the menu.
 */
#include "shell/menu.h"

#include <string>
#include <vector>

#include "app_config.h"
#include "core/error.h"

namespace tessary::shell {
namespace {

// Sets how activate handles an item: kCustom passes id to on_custom, kEdit runs the editing
// command, and the other kinds act on the window. A kSeparator item never gets a handler.
enum class Kind { kCustom, kSeparator, kAbout, kIconify, kZoom, kFullScreen, kEdit };

struct Item {
  Kind kind;
  const char* title = "";
  const char* id = "";       // custom items
  const char* accel = "";    // gtk_accelerator_parse form; "" for none
  const char* editing = "";  // WebKit editing command of Edit items
};

struct Submenu {
  const char* title;
  std::vector<Item> items;
};

// A function-local static, built once and never freed, so the Item addresses stored in each
// Activation stay valid for the whole run.
const std::vector<Submenu>& menu_table() {
  static const std::vector<Submenu> kMenu = {
      {"Tessary",
       {
           {Kind::kAbout, "About Tessary"},
           {Kind::kSeparator},
           {Kind::kCustom, "Settings…", "open_settings", "<Control>comma"},
           {Kind::kSeparator},
           {Kind::kIconify, "Hide"},
           {Kind::kSeparator},
           {Kind::kCustom, "Quit Tessary", "app_quit", "<Control>q"},
       }},
      {"Edit",
       {
           {Kind::kEdit, "Undo", "", "<Control>z", WEBKIT_EDITING_COMMAND_UNDO},
           {Kind::kEdit, "Redo", "", "<Control><Shift>z", WEBKIT_EDITING_COMMAND_REDO},
           {Kind::kSeparator},
           {Kind::kEdit, "Cut", "", "<Control>x", WEBKIT_EDITING_COMMAND_CUT},
           {Kind::kEdit, "Copy", "", "<Control>c", WEBKIT_EDITING_COMMAND_COPY},
           {Kind::kEdit, "Paste", "", "<Control>v", WEBKIT_EDITING_COMMAND_PASTE},
           {Kind::kEdit, "Select All", "", "<Control>a", WEBKIT_EDITING_COMMAND_SELECT_ALL},
       }},
      {"View",
       {
           {Kind::kCustom, "Drives & Folders", "view_catalog", "<Control><Alt>1"},
           {Kind::kCustom, "Library", "view_library", "<Control><Alt>2"},
       }},
      {"Window",
       {
           {Kind::kIconify, "Minimize"},
           {Kind::kZoom, "Zoom"},
           {Kind::kFullScreen, "Toggle Full Screen", "", "F11"},
       }},
      {"Help",
       {
           {Kind::kCustom, "Tessary Help", "help_open", "<Control>slash"},
           {Kind::kCustom, "Keyboard Shortcuts", "help_shortcuts"},
           {Kind::kSeparator},
           {Kind::kCustom, "Diagnostic Report…", "help_diagnostics"},
       }},
  };
  return kMenu;
}

struct Activation {
  const MenuTargets* targets;
  const Item* item;
};

// Returns false while the window has no GdkWindow yet, so in that state Toggle Full Screen always
// enters full screen.
bool window_has_state(GtkWindow* window, GdkWindowState flag) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk != nullptr && (gdk_window_get_state(gdk) & flag) != 0;
}

void show_about(const MenuTargets& t) {
  GtkWidget* about = gtk_about_dialog_new();
  GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about);
  gtk_about_dialog_set_program_name(dialog, std::string(config::kProductName).c_str());
  gtk_about_dialog_set_version(dialog, std::string(config::kVersion).c_str());
  gtk_about_dialog_set_comments(dialog, std::string(config::kDescription).c_str());
  if (t.about_logo != nullptr) gtk_about_dialog_set_logo(dialog, t.about_logo);
  gtk_window_set_transient_for(GTK_WINDOW(about), t.window);
  gtk_window_set_modal(GTK_WINDOW(about), TRUE);
  // Any response, including closing the dialog, destroys it, so each About choice builds a fresh
  // dialog.
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(about);
}

void activate(GtkMenuItem*, gpointer data) {
  const auto& [t, item] = *static_cast<Activation*>(data);
  switch (item->kind) {
    case Kind::kCustom:
      t->on_custom(item->id);
      break;
    case Kind::kAbout:
      show_about(*t);
      break;
    case Kind::kIconify:
      gtk_window_iconify(t->window);
      break;
    case Kind::kZoom:
      if (gtk_window_is_maximized(t->window)) {
        gtk_window_unmaximize(t->window);
      } else {
        gtk_window_maximize(t->window);
      }
      break;
    case Kind::kFullScreen:
      if (window_has_state(t->window, GDK_WINDOW_STATE_FULLSCREEN)) {
        gtk_window_unfullscreen(t->window);
      } else {
        gtk_window_fullscreen(t->window);
      }
      break;
    case Kind::kEdit:
      webkit_web_view_execute_editing_command(t->view, item->editing);
      break;
    // make_item returns separators before it connects a handler, so this case only completes the
    // switch.
    case Kind::kSeparator:
      break;
  }
}

GtkWidget* make_item(const MenuTargets& targets, const Item& item, GtkAccelGroup* accel) {
  if (item.kind == Kind::kSeparator) return gtk_separator_menu_item_new();
  GtkWidget* widget = gtk_menu_item_new_with_label(item.title);
  if (widget == nullptr) throw Error(std::string("cannot create menu item ") + item.title);
  if (*item.accel != '\0') {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(item.accel, &key, &mods);
    // gtk_accelerator_parse leaves key at 0 when it cannot read the string, so a bad table entry
    // fails the build instead of quietly losing its shortcut.
    if (key == 0) throw Error(std::string("invalid accelerator ") + item.accel);
    gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  }
  // Each widget gets its own heap-allocated Activation, and the destroy notifier deletes it when
  // the handler's closure goes away.
  g_signal_connect_data(
      widget, "activate", G_CALLBACK(activate), new Activation{&targets, &item},
      [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags{});
  return widget;
}

}  // namespace

GtkWidget* build_menu_bar(const MenuTargets& targets, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu_table()) {
    GtkWidget* menu = gtk_menu_new();
    // Every submenu shares the one group that make_item adds the item accelerators to.
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (const auto& item : sub.items) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_item(targets, item, accel));
    }
    // Top-level titles get no accelerator and no activate handler; they only open their submenu.
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

}  // namespace tessary::shell
