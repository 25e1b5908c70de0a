// Which stored set is in force for a job or an organization, on a real migrated database.
#include <gtest/gtest.h>

#include <functional>

#include "templates/effective.h"
#include "templates/model.h"
#include "templates/templates_fixture.h"

namespace tessary::testing {
namespace {

// Each level gets a different target and template, so a resolved set shows by its content which
// level supplied it.
const std::string kJobSet = one_field_set("UserComment", "job {event_id}");
const std::string kOrgSet = one_field_set("Keywords", "org {team}");
const std::string kAppSet = one_field_set("PersonInImage", "app {person_name}");
// A set with no fields, used to show that an empty field list still counts as the level's own set.
const std::string kEmptySet = R"({"version":1,"joiner":"","fields":[]})";
const std::string kBuiltIn = templates::template_set_to_json(templates::builtin_template_set());

class EffectiveTemplates : public TemplatesFixture {
 protected:
  // Every case below first rewrites the settings row to kAppSet anyway, because some layouts
  // delete or change it.
  void SetUp() override {
    exec("UPDATE settings SET value = '" + kAppSet + "' WHERE key = 'default_stamp_templates'");
  }
};

// Each case lays out rows, resolves one id through the effective command and compares either the
// result JSON or the error text. The cases show that a level with no set inherits, while a level
// holding unreadable text fails rather than being skipped.
TEST_F(EffectiveTemplates, ResolvesEachLevelAndSaysWhichOne) {
  struct Case {
    std::string name;
    // Lays out the rows; returns the id to resolve.
    std::function<std::int64_t(EffectiveTemplates&)> layout;
    std::string command;  // templates_effective_for_job or templates_effective_for_org
    std::string want;     // the result's JSON text, or the error text
    bool fails = false;
  };
  const Case cases[] = {
      {"job's own set", [](auto& f) { return f.add_job(f.add_org(kOrgSet), kJobSet); },
       "templates_effective_for_job", R"({"source":"job","set":)" + kJobSet + "}"},
      {"organization's set", [](auto& f) { return f.add_job(f.add_org(kOrgSet)); },
       "templates_effective_for_job", R"({"source":"organization","set":)" + kOrgSet + "}"},
      {"settings row", [](auto& f) { return f.add_job(f.add_org()); },
       "templates_effective_for_job", R"({"source":"app_default","set":)" + kAppSet + "}"},
      {"built-in set once the settings row is gone",
       [](auto& f) {
         // With no settings row at all, the resolver answers the built-in set, still reported as
         // app_default.
         f.exec("DELETE FROM settings WHERE key = 'default_stamp_templates'");
         return f.add_job(f.add_org());
       },
       "templates_effective_for_job", R"({"source":"app_default","set":)" + kBuiltIn + "}"},
      {"an empty field list is the job's own",
       [](auto& f) { return f.add_job(f.add_org(kOrgSet), kEmptySet); },
       "templates_effective_for_job", R"({"source":"job","set":)" + kEmptySet + "}"},
      {"empty job text does not inherit", [](auto& f) { return f.add_job(f.add_org(kOrgSet), ""); },
       "templates_effective_for_job",
       "invalid stamp_templates JSON: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal at line 1 column 0",
       true},
      {"broken organization text does not fall back",
       [](auto& f) { return f.add_job(f.add_org(one_field_set("keywords", ""))); },
       "templates_effective_for_job",
       "invalid stamp_templates JSON: unknown variant `keywords`, expected one of "
       "`UserComment`, `Keywords`, `Caption-Abstract`, `PersonInImage` at line 1 column 57",
       true},
      {"broken settings text does not fall back",
       [](auto& f) {
         // '{}' is valid JSON that lacks every key. The settings level fails on the first missing
         // key instead of falling back to the built-in set.
         f.exec("UPDATE settings SET value = '{}' WHERE key = 'default_stamp_templates'");
         return f.add_org();
       },
       "templates_effective_for_org",
       "invalid stamp_templates JSON: missing field `version` at line 1 column 2", true},
      {"job whose organization row is gone",
       [](auto& f) {
         const auto org = f.add_org(kOrgSet);
         const auto job = f.add_job(org);
         // Foreign keys are switched off only for this delete, so the job can keep pointing at an
         // organization that no longer exists. They are switched back on for the cases after it.
         f.exec("PRAGMA foreign_keys = OFF");
         f.exec("DELETE FROM organizations WHERE id = " + std::to_string(org));
         f.exec("PRAGMA foreign_keys = ON");
         return job;
       },
       "templates_effective_for_job", R"({"source":"app_default","set":)" + kAppSet + "}"},
      {"organization's own set", [](auto& f) { return f.add_org(kOrgSet); },
       "templates_effective_for_org", R"({"source":"organization","set":)" + kOrgSet + "}"},
      {"unknown organization", [](auto&) { return std::int64_t{99}; },
       "templates_effective_for_org", R"({"source":"app_default","set":)" + kAppSet + "}"},
      {"unknown job", [](auto&) { return std::int64_t{99}; }, "templates_effective_for_job",
       "Job 99 not found", true},
      {"NULL settings value",
       [](auto& f) {
         // A NULL settings value fails while reading the column, before any JSON is parsed.
         f.exec("UPDATE settings SET value = NULL WHERE key = 'default_stamp_templates'");
         return f.add_org();
       },
       "templates_effective_for_org", "Invalid column type Null at index: 0, name: value", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both tables and restores the settings row before each case. INSERT OR REPLACE
    // recreates the row if an earlier case deleted it.
    exec("DELETE FROM jobs; DELETE FROM organizations");
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('default_stamp_templates', '" +
         kAppSet + "')");
    const std::int64_t id = c.layout(*this);
    // Job commands take jobId; the organization command takes organizationId.
    const char* key = c.command == "templates_effective_for_job" ? "jobId" : "organizationId";
    auto r = call(c.command, {{key, id}});
    EXPECT_EQ(r.ok, !c.fails);
    // A failed call carries its message as a JSON string, compared here as plain text. A
    // successful result is compared as its compact dump.
    EXPECT_EQ(r.value.is_string() ? r.value.get<std::string>() : r.value.dump(), c.want);
  }
}

// Calls the resolver functions directly with the pool while no writer is held, then takes the
// writer for the one function that expects a connection already held.
TEST_F(EffectiveTemplates, OperationsTakeTheWriterThemselves) {
  const auto org = add_org(kOrgSet);
  const auto job = add_job(org);
  // Called the way the resolver calls them, with the writer free; the settings level is read
  // on the connection the caller holds.
  EXPECT_EQ(templates::effective_templates_for_job(db(), job).source,
            templates::TemplateSource::kOrganization);
  // No organization with id org + 1 is created, so this resolves to the application default.
  EXPECT_EQ(templates::effective_templates_for_org(db(), org + 1).source,
            templates::TemplateSource::kAppDefault);
  // The writer is taken only after the two resolver calls, which take it themselves.
  auto w = db().writer();
  EXPECT_EQ(templates::template_set_to_json(templates::default_template_set(*w)), kAppSet);
}

}  // namespace
}  // namespace tessary::testing
