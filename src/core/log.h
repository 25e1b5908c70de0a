// Leveled logging with one logger per module target.
//
// Targets are module paths such as "tessary_desktop_lib::db". The level filter comes
// from TESSARY_LOG, a comma-separated list of directives, each a level ("debug") or a
// target with a level ("tessary_desktop_lib::db=trace"); the directive with the longest
// matching target prefix wins, a bare level applies to every target, and a target with
// no matching directive is silent. Unset, the filter is "info". TESSARY_LOG_STYLE
// ("auto", "always", "never") controls colour. Output goes to standard error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tessary::log {

// Installs the sink and the filter from the environment. Call once, at start.
void install();

// Installs with an explicit filter text (tests).
void install_with_filter(std::string_view directives);

// The logger of one module target; cheap to call, safe from any thread.
std::shared_ptr<spdlog::logger> target(std::string_view name);

// The level a directive list gives a target (exposed for tests).
spdlog::level::level_enum level_for(std::string_view directives, std::string_view target);

inline constexpr std::string_view kRoot = "tessary_desktop_lib";

}  // namespace tessary::log
