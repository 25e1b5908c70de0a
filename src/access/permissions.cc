/*
 * Decides facility calls against a fixed table of operation names, all covered by one grant for
 * local pages of the window labelled "main". refuse_facility_call first looks the name up by exact
 * comparison, then tests the caller's origin against the grant. The table is copied once into a
 * static vector that keeps its order for permitted_operations. shell_open_allowed separately
 * checks the targets the shell may hand to the system's handler, using a regular expression.
 */
#include "access/permissions.h"

#include <fnmatch.h>

#include <algorithm>
#include <regex>

#include <fmt/format.h>

namespace tessary::access {
namespace {

// A grant applies when its locality rule holds and the window label matches at least one of its
// patterns.
struct Grant {
  bool local_only;                        // pages of the application itself
  std::vector<std::string_view> windows;  // window label patterns
};

// The grant of every permitted operation: local pages of the window "main".
const Grant kMainWindowGrant{true, {"main"}};

// Operations granted to the window "main", by facility.
constexpr std::string_view kPermitted[] = {
    // application
    "plugin:app|name",
    "plugin:app|version",
    "plugin:app|shell_version",
    "plugin:app|identifier",
    "plugin:app|bundle_type",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    // event
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    // dialog
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    // file system (no folder is in its scope)
    "plugin:fs|exists",
    "plugin:fs|mkdir",
    "plugin:fs|read_dir",
    "plugin:fs|read_file",
    "plugin:fs|read_text_file",
    "plugin:fs|read_text_file_lines",
    "plugin:fs|read_text_file_lines_next",
    // path
    "plugin:path|resolve_directory",
    "plugin:path|resolve",
    "plugin:path|normalize",
    "plugin:path|join",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|basename",
    "plugin:path|is_absolute",
    // image
    "plugin:image|new",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|rgba",
    "plugin:image|size",
    // resources
    "plugin:resources|close",
    // menu
    "plugin:menu|new",
    "plugin:menu|create_default",
    "plugin:menu|append",
    "plugin:menu|prepend",
    "plugin:menu|insert",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|items",
    "plugin:menu|get",
    "plugin:menu|popup",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu",
    "plugin:menu|set_as_help_menu",
    "plugin:menu|text",
    "plugin:menu|set_text",
    "plugin:menu|is_enabled",
    "plugin:menu|set_enabled",
    "plugin:menu|set_accelerator",
    "plugin:menu|is_checked",
    "plugin:menu|set_checked",
    "plugin:menu|set_icon",
    // tray
    "plugin:tray|new",
    "plugin:tray|get_by_id",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_menu",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_title",
    "plugin:tray|set_visible",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_show_menu_on_left_click",
    // web view
    "plugin:webview|get_all_webviews",
    "plugin:webview|toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window: reads, plus toggling maximise and dragging
    "plugin:window|get_all_windows",
    "plugin:window|scale_factor",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|is_fullscreen",
    "plugin:window|is_minimized",
    "plugin:window|is_maximized",
    "plugin:window|is_focused",
    "plugin:window|is_decorated",
    "plugin:window|is_resizable",
    "plugin:window|is_maximizable",
    "plugin:window|is_minimizable",
    "plugin:window|is_closable",
    "plugin:window|is_visible",
    "plugin:window|is_enabled",
    "plugin:window|is_always_on_top",
    "plugin:window|title",
    "plugin:window|current_monitor",
    "plugin:window|primary_monitor",
    "plugin:window|monitor_from_point",
    "plugin:window|available_monitors",
    "plugin:window|cursor_position",
    "plugin:window|theme",
    "plugin:window|activity_name",
    "plugin:window|scene_identifier",
    "plugin:window|toggle_maximize",
    "plugin:window|start_dragging",
    // process
    "plugin:process|exit",
    "plugin:process|restart",
    // shell
    "plugin:shell|open",
};

// A local-only grant refuses remote pages before any label is looked at. Labels are matched with
// fnmatch and flags 0, so '*' also crosses '/' and a leading '.'. A pattern without wildcards,
// such as "main", matches only that exact label.
bool granted(const Grant& grant, const CallOrigin& origin) {
  if (grant.local_only && !origin.local) return false;
  // fnmatch needs NUL-terminated strings, so the label view is copied.
  std::string window(origin.window);
  return std::any_of(grant.windows.begin(), grant.windows.end(), [&](std::string_view pattern) {
    return fnmatch(std::string(pattern).c_str(), window.c_str(), 0) == 0;
  });
}

}  // namespace

// Only the prefix is checked: "plugin:unknown|x" counts as a facility operation and is then
// refused by the table lookup.
bool is_facility_operation(std::string_view name) {
  return name.starts_with(kFacilityPrefix);
}

const std::vector<std::string_view>& permitted_operations() {
  // A function-local static is built on the first call, and its initialisation is thread-safe. The
  // views point into string literals, so they stay valid for the life of the program.
  static const std::vector<std::string_view> ops(std::begin(kPermitted), std::end(kPermitted));
  return ops;
}

std::optional<std::string> refuse_facility_call(std::string_view operation,
                                                const CallOrigin& origin) {
  const auto& ops = permitted_operations();
  // Linear, case-sensitive exact search of the table.
  bool known = std::find(ops.begin(), ops.end(), operation) != ops.end();
  if (known && granted(kMainWindowGrant, origin)) return std::nullopt;
  // An unknown name and a known name from a refused origin get the same text. Example:
  // "plugin:fs|write_file" from "main" gives "Command plugin:fs|write_file not allowed by ACL".
  return fmt::format("Command {} not allowed by ACL", operation);
}

bool shell_open_allowed(std::string_view target) {
  static const std::regex kOpenPattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)",
                                       std::regex::ECMAScript);
  std::string text(target);
  return std::regex_search(text, kOpenPattern);
}

}  // namespace tessary::access
