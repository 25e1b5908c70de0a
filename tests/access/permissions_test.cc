/*
 * Tests the access rules against fixed tables. refuse_facility_call lets a set list of shell
 * operations through from the "main" origin and returns a refusal text for every other call.
 * is_facility_operation recognises only "plugin:" names, and shell_open_allowed accepts only web,
 * mail and phone targets. The content security policy and page scheme constants must match exact
 * strings. Each loop streams the failing input into the assertion message, so a broken row names
 * itself.
 */
#include "access/permissions.h"

#include <gtest/gtest.h>

#include "app_config.h"

namespace tessary::access {
namespace {

TEST(Permissions, DecidesFacilityCallsFromTheTable) {
  // Every permitted row comes from this origin. The last two rows change only one of its two
  // fields, so both the name and the flag must match.
  const CallOrigin main{"main", true};
  struct Case {
    const char* operation;
    CallOrigin origin;
    const char* refusal;  // null: permitted
  } cases[] = {
      {"plugin:app|version", main, nullptr},
      {"plugin:dialog|open", main, nullptr},
      {"plugin:dialog|save", main, nullptr},
      {"plugin:event|listen", main, nullptr},
      {"plugin:event|unlisten", main, nullptr},
      {"plugin:window|start_dragging", main, nullptr},
      {"plugin:window|toggle_maximize", main, nullptr},
      {"plugin:shell|open", main, nullptr},
      {"plugin:window|set_title", main, "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:window|close", main, "Command plugin:window|close not allowed by ACL"},
      {"plugin:fs|write_file", main, "Command plugin:fs|write_file not allowed by ACL"},
      {"plugin:shell|execute", main, "Command plugin:shell|execute not allowed by ACL"},
      {"plugin:nothing|here", main, "Command plugin:nothing|here not allowed by ACL"},
      {"plugin:app|version", {"other", true}, "Command plugin:app|version not allowed by ACL"},
      {"plugin:app|version", {"main", false}, "Command plugin:app|version not allowed by ACL"},
  };
  for (const auto& c : cases) {
    // An empty optional means the call is permitted. A refusal reads "Command <op> not allowed by
    // ACL", and unknown plugins such as plugin:nothing|here get the same text.
    auto got = refuse_facility_call(c.operation, c.origin);
    if (c.refusal == nullptr) {
      // value_or("") prints an unexpected refusal next to the operation, instead of throwing from
      // value().
      EXPECT_FALSE(got.has_value()) << c.operation << ": " << got.value_or("");
    } else {
      // "(permitted)" stands in for an empty result, so an unexpected permission shows as a text
      // mismatch.
      EXPECT_EQ(got.value_or("(permitted)"), c.refusal) << c.operation;
    }
  }
}

TEST(Permissions, OnlyShellNamesAreFacilityOperations) {
  EXPECT_TRUE(is_facility_operation("plugin:dialog|open"));
  // Names without the plugin: prefix are not facility operations.
  EXPECT_FALSE(is_facility_operation("settings_get"));
  EXPECT_FALSE(is_facility_operation("catalog_list"));
  // No window operation that changes state beyond maximise and dragging is granted.
  for (auto op : permitted_operations()) {
    // This scans the whole permitted list, so adding any plugin:window|set_ entry fails here.
    if (op.starts_with("plugin:window|set_")) ADD_FAILURE() << op;
  }
}

TEST(Permissions, ShellOpenTakesOnlyWebMailAndPhoneTargets) {
  struct Case {
    const char* target;
    bool allowed;
  } cases[] = {
      {"https://example.org", true},
      {"http://localhost:8080/x", true},
      {"mailto:ann@example.org", true},
      {"tel:0123456789", true},
      {"https://", false},
      {"https://a", false},
      {"/etc/passwd", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org", false},
      {" https://example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_open_allowed(c.target), c.allowed) << c.target;
}

TEST(ContentSecurityPolicy, IsTheFiveDirectivesWithThePageScheme) {
  // The whole policy is compared as one string, so reordering the directives or changing spacing
  // breaks it. img-src and connect-src list both the http and https forms of the asset and ipc
  // hosts.
  EXPECT_EQ(config::kContentSecurityPolicy,
            "default-src 'self'; "
            "img-src 'self' asset: http://asset.localhost https://asset.localhost tessary: "
            "data: blob:; "
            "style-src 'self' 'unsafe-inline'; "
            "script-src 'self'; "
            "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost asset: "
            "http://asset.localhost https://asset.localhost");
  EXPECT_EQ(config::kPageScheme, "tessary");
  // The origin is the page scheme followed by "://localhost".
  EXPECT_EQ(config::kPageOrigin, "tessary://localhost");
}

}  // namespace
}  // namespace tessary::access
