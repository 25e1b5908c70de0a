// What the web UI may call of the window shell's own facilities (dialogs, window, app
// information, ...), as opposed to the application's commands, which need no grant.
//
// Facility operations are addressed as "plugin:<facility>|<operation>"; no command name
// has that form. The table is fixed: every permitted operation is granted to local pages
// (the application's own scheme) of the window "main". Anything else, including
// operations the table does not know, is refused with "Command <name> not allowed by ACL".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::access {

inline constexpr std::string_view kFacilityPrefix = "plugin:";

// Whether `name` addresses a facility operation rather than an application command.
bool is_facility_operation(std::string_view name);

struct CallOrigin {
  std::string_view window;  // label of the calling window
  bool local;               // the page is one of the application's own
};

// Empty when the call is permitted; otherwise the text the page's call rejects with.
std::optional<std::string> refuse_facility_call(std::string_view operation,
                                                const CallOrigin& origin);

// The permitted operations, in table order.
const std::vector<std::string_view>& permitted_operations();

// Whether the shell may hand `target` to the system's default handler: a mailto:, tel:,
// http:// or https:// target with at least one word character and one more character.
bool shell_open_allowed(std::string_view target);

}  // namespace tessary::access
