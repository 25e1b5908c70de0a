// Organizations and subjects kept through the real tessary-cli, one process per command,
// as a support script would do it.
#include <gtest/gtest.h>

#include <string>

#include "ipc/payload.h"
#include "support/cli.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

ipc::Json invoke_ok(const TempDir& home, const std::string& name, const std::string& json) {
  auto r = invoke_cli(home.path(), name, json, "off");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0 ? ipc::Json::parse(r.out) : ipc::Json();
}

TEST(PeopleCli, CreatedOrganizationAndSubjectArePrintedAsStored) {
  TempDir home;
  const auto o = invoke_ok(home, "organizations_create", R"({"payload":{"name":"North High"}})");
  ASSERT_TRUE(o.is_object()) << o;
  EXPECT_EQ(o["name"], "North High");
  EXPECT_EQ(o["stamp_templates"], nullptr);
  const std::string org_id = std::to_string(o["id"].get<std::int64_t>());

  const auto s = invoke_ok(home, "subjects_create",
                           R"({"payload":{"external_id":"1001","display_name":"Ann Lee",)"
                           R"("organization_id":)" +
                               org_id + R"(,"is_staff":false,"jersey_number":"12"}})");
  ASSERT_TRUE(s.is_object()) << s;
  EXPECT_EQ(s["display_name"], "Ann Lee");
  EXPECT_EQ(s["jersey_number"], "12");

  // A later process reads back exactly what was printed.
  EXPECT_EQ(invoke_ok(home, "organizations_list", "{}"), ipc::Json::array({o}));
  EXPECT_EQ(invoke_ok(home, "subjects_list_by_org", R"({"organizationId":)" + org_id + "}"),
            ipc::Json::array({s}));
}

}  // namespace
}  // namespace tessary::testing
