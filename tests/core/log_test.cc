/*
 * Checks level_for, which picks a target's log level from comma-separated directives. A bare level
 * sets the default, and target=level covers that target and its :: children but not names sharing
 * only a prefix. The longest match wins, case and spaces are ignored, bad levels are skipped, a
 * target with no level means trace, and no match gives off.
 */
#include "core/log.h"

#include <gtest/gtest.h>

namespace tessary::log {
namespace {

TEST(LogFilter, DirectivesTable) {
  using L = spdlog::level::level_enum;
  struct Case {
    const char* directives;
    const char* target;
    L level;
  } cases[] = {
      {"info", "tessary_desktop_lib", L::info},
      {"debug", "tessary_desktop_lib::db", L::debug},
      {"warn,tessary_desktop_lib::db=trace", "tessary_desktop_lib::db", L::trace},
      {"warn,tessary_desktop_lib::db=trace", "tessary_desktop_lib::dbx", L::warn},
      {"warn,tessary_desktop_lib::db=trace", "tessary_desktop_lib", L::warn},
      {"tessary_desktop_lib=debug,tessary_desktop_lib::db=error", "tessary_desktop_lib::db::x",
       L::err},
      {"tessary_desktop_lib::db=debug", "tessary_desktop_lib::exif", L::off},
      {"tessary_desktop_lib::db", "tessary_desktop_lib::db", L::trace},
      {"INFO", "a", L::info},
      {" error , a = debug ", "a", L::debug},
      {"a=nonsense,info", "a", L::info},
      {"", "a", L::off},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(level_for(c.directives, c.target), c.level) << c.directives << " / " << c.target;
  }
}

}  // namespace
}  // namespace tessary::log
