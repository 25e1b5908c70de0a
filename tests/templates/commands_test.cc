// The template commands through the dispatcher: in process, and as tessary-cli prints them.
#include <gtest/gtest.h>

#include "app_config.h"
#include "ipc/payload.h"
#include "support/cli.h"
#include "support/temp_dir.h"
#include "templates/model.h"
#include "templates/templates_fixture.h"

namespace tessary::testing {
namespace {

// The stored set the bad-payload test gives both rows and the valid payload of the updated_at
// test. Built by one_field_set, so its joiner is "; " and its single Keywords field is enabled.
const std::string kSet = one_field_set("Keywords", "{team}");

// An empty subclass that gives these tests their own suite name while reusing the fixture's
// database and command helpers.
class TemplateCommands : public TemplatesFixture {};

// Runs one set, read back, clear and unknown-id sequence against the job level and then the
// organization level. It then checks that nothing was left on the jobs table and that the cleared
// levels fall through to the application default.
TEST_F(TemplateCommands, SetCommandsStoreTheCompactFormAndAnswerIt) {
  const auto org = add_org();
  const auto job = add_job(org);
  // An extra key is read and dropped; the blank enabled field is stored all the same.
  const auto payload = ipc::parse_payload(
      R"({"extra":[1],"version":7,"joiner":"é","fields":[{"target":"UserComment","template":" ","enabled":true,"x":{}}]})");
  // The answer expected from every set and get: the payload rewritten in the key order version,
  // joiner, fields, with the unknown "extra" and "x" keys dropped and the non-ASCII joiner kept
  // unescaped.
  const std::string stored =
      R"({"version":7,"joiner":"é","fields":[{"target":"UserComment","template":" ","enabled":true}]})";
  // Pairs each level's set and get commands with the argument key they take and the SQL that reads
  // that level's column back. id is the row the commands target.
  struct Case {
    std::string set_command, get_command, key, column_sql;
    std::int64_t id;
  };
  // With one organization and one job in the database, each column_sql needs no WHERE clause: it
  // reads the only row of its table.
  const Case cases[] = {
      {"templates_set_job", "templates_get_job", "jobId", "SELECT stamp_templates FROM jobs", job},
      {"templates_set_org", "templates_get_org", "organizationId",
       "SELECT stamp_templates FROM organizations", org},
  };
  // Each pass ends with its row cleared, so the job pass leaves nothing behind when the
  // organization pass runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set_command);
    // The set command answers with the stored compact form rather than echoing its input.
    EXPECT_EQ(ok(c.set_command, {{c.key, c.id}, {"payload", payload}}).dump(), stored);
    // The column holds the same text the command answered, so reply and storage agree byte for
    // byte.
    EXPECT_EQ(text(c.column_sql), stored);
    EXPECT_EQ(ok(c.get_command, {{c.key, c.id}}).dump(), stored);
    // Null and a missing payload both clear the override.
    EXPECT_EQ(ok(c.set_command, {{c.key, c.id}, {"payload", nullptr}}), nullptr);
    EXPECT_EQ(text(c.column_sql), std::nullopt);
    EXPECT_EQ(ok(c.get_command, {{c.key, c.id}}), nullptr);
    // Stores the set again so the next step shows that omitting the payload key clears a filled
    // column, not one already NULL.
    ok(c.set_command, {{c.key, c.id}, {"payload", payload}});
    EXPECT_EQ(ok(c.set_command, {{c.key, c.id}}), nullptr);
    EXPECT_EQ(text(c.column_sql), std::nullopt);
    // An id that names no row stores nothing and still succeeds; its get answers null.
    EXPECT_EQ(ok(c.set_command, {{c.key, 99}, {"payload", payload}}).dump(), stored);
    EXPECT_EQ(ok(c.get_command, {{c.key, 99}}), nullptr);
  }
  // Counts over the whole jobs table, so neither the clear nor the write to id 99 left a set on
  // any job row.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE stamp_templates IS NOT NULL"), 0);
  // The payload that set accepted is still reported by validate. Storing a set does not reject an
  // enabled field with a blank template.
  EXPECT_EQ(
      ok("templates_validate", {{"payload", payload}}).dump(),
      R"({"ok":false,"issues":[{"field_target":"UserComment","kind":"empty_template_enabled",)"
      R"("detail":"Field is enabled but the template is blank."}]})");
  // Cleared job and organization inherit down to the application default.
  EXPECT_EQ(ok("templates_effective_for_job", {{"jobId", job}})["source"], "app_default");
}

// Both set commands move updated_at, including the organization call that only clears, because it
// is sent without a payload.
TEST_F(TemplateCommands, SetCommandsMoveUpdatedAt) {
  const auto org = add_org();
  const auto job = add_job(org);
  // Backdates every job and organization row so any write the commands make shows up as a changed
  // timestamp.
  exec("UPDATE jobs SET updated_at = '2001-01-01 00:00:00'");
  exec("UPDATE organizations SET updated_at = '2001-01-01 00:00:00'");
  ok("templates_set_job", {{"jobId", job}, {"payload", ipc::parse_payload(kSet)}});
  // No payload key means a clear; the next check shows even a clear touches updated_at.
  ok("templates_set_org", {{"organizationId", org}});
  EXPECT_NE(text("SELECT updated_at FROM jobs"), "2001-01-01 00:00:00");
  EXPECT_NE(text("SELECT updated_at FROM organizations"), "2001-01-01 00:00:00");
  // The timestamps are compared as text. A current timestamp sorts after the literal and the
  // backdated one before it, so a count of 1 means the only row was moved forward.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE updated_at > '2020'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM organizations WHERE updated_at > '2020'"), 1);
}

// Every bad set marked as_argument is sent as the payload of all four commands that take one. The
// error must be the reader's description without a position, prefixed with the key and the
// command. Rows start with kSet to show a failed call overwrites nothing.
TEST_F(TemplateCommands, BadPayloadsAreArgumentErrorsAndStoreNothing) {
  const auto org = add_org(kSet);
  const auto job = add_job(org, kSet);
  for (const auto& c : bad_sets()) {
    if (!c.as_argument) continue;
    SCOPED_TRACE(c.name);
    // tail is `,"payload":<text>}` so it can follow an id key. For commands without an id,
    // substr(1) drops the comma and "{" is put in front: for text [1] that gives {"payload":[1]}.
    const std::string tail = R"(,"payload":)" + c.text + "}";
    EXPECT_EQ(error("templates_validate", ipc::parse_payload("{" + tail.substr(1))),
              "invalid args `payload` for command `templates_validate`: " + c.description);
    EXPECT_EQ(
        error("templates_set_job", ipc::parse_payload(R"({"jobId":)" + std::to_string(job) + tail)),
        "invalid args `payload` for command `templates_set_job`: " + c.description);
    EXPECT_EQ(error("templates_set_org",
                    ipc::parse_payload(R"({"organizationId":)" + std::to_string(org) + tail)),
              "invalid args `payload` for command `templates_set_org`: " + c.description);
    EXPECT_EQ(error("templates_set_app_default", ipc::parse_payload("{" + tail.substr(1))),
              "invalid args `payload` for command `templates_set_app_default`: " + c.description);
  }
  // After every failed call, both rows still hold kSet and the settings row still holds the
  // built-in set's compact JSON.
  EXPECT_EQ(text("SELECT stamp_templates FROM jobs"), kSet);
  EXPECT_EQ(text("SELECT stamp_templates FROM organizations"), kSet);
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'default_stamp_templates'"),
            templates::template_set_to_json(templates::builtin_template_set()));
  // The payload of the two commands that need one may be neither missing nor null.
  for (const char* command : {"templates_validate", "templates_set_app_default"}) {
    // A null payload reaches the set reader and fails as a wrong type.
    EXPECT_EQ(error(command, {{"payload", nullptr}}),
              std::string("invalid args `payload` for command `") + command +
                  "`: invalid type: null, expected struct TemplateSet");
    // A missing key fails before any reading, with the command's own missing-key message.
    EXPECT_EQ(error(command), std::string("invalid args `payload` for command `") + command +
                                  "`: command " + command + " missing required key payload");
  }
}

// A stored set that cannot be read fails the command instead of being treated as absent. The get
// commands name the level in the message, while the effective command uses a generic prefix.
TEST_F(TemplateCommands, GetCommandsNameTheLevelOfABrokenStoredSet) {
  // The organization's text is well-formed JSON that lacks joiner. The error points just past the
  // closing brace: the 13 characters of {"version":1} give column 13.
  const auto org = add_org("{\"version\":1}");
  const auto job = add_job(org, "{\n");
  EXPECT_EQ(error("templates_get_job", {{"jobId", job}}),
            "invalid job stamp_templates: syntax error while parsing object key - unexpected end "
            "of input; expected string literal at line 2 column 0");
  EXPECT_EQ(error("templates_get_org", {{"organizationId", org}}),
            "invalid org stamp_templates: missing field `joiner` at line 1 column 13");
  // Resolving the organization reaches its broken set and fails, rather than falling back to the
  // application default.
  EXPECT_EQ(error("templates_effective_for_org", {{"organizationId", org}}),
            "invalid stamp_templates JSON: missing field `joiner` at line 1 column 13");
}

// tessary-cli against a home folder whose database the test lays out first.
class TemplateCli : public ::testing::Test {
 protected:
  // Opening the pool creates and migrates the database at the path under the temporary home, so
  // rows can be laid out before the CLI runs against that same home.
  void SetUp() override {
    pool_ = db::DbPool::open(home_ / ".local/share" / config::kIdentifier / "morvane-local.db");
  }

  // Holds the writer only for the one statement; the handle goes when it leaves scope.
  void exec(const std::string& sql) {
    auto w = pool_->writer();
    w->exec(sql);
  }

  // Reads the first column of the first row. "<no row>" and "<null>" tell an absent row and a NULL
  // value apart from real text.
  std::string value(const std::string& sql) {
    auto w = pool_->writer();
    SQLite::Statement q(*w, sql);
    if (!q.executeStep()) return "<no row>";
    return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
  }

  // The printed result (exit 0) or "error: " and the printed error.
  std::string invoke(const std::string& name, const std::string& json) {
    // On exit 0 the caller gets stdout as printed, including its trailing newline. Otherwise it
    // gets stderr behind "error: ", so a test can compare both outcomes as one string.
    auto r = invoke_cli(home_.path(), name, json, "off");
    if (r.exit_code == 0) return r.out;
    return "error: " + r.err;
  }

  // home_ is declared before pool_, so pool_ is destroyed first and the database is closed before
  // home_ goes away.
  TempDir home_;
  std::shared_ptr<db::DbPool> pool_;
};

// Each CLI result is the compact JSON followed by exactly one newline, and each failure is the
// error text followed by a newline.
TEST_F(TemplateCli, PrintsExactJson) {
  exec("INSERT INTO organizations (id, name) VALUES (1, 'Riverdale')");
  // The job gets an old updated_at so that setting its templates through the CLI can be seen to
  // move it.
  exec(
      "INSERT INTO jobs (id, external_id, name, organization_id, updated_at) "
      "VALUES (5, 'J', 'Fall', 1, '2001-01-01 00:00:00')");

  const std::string catalog = invoke("templates_token_catalog", "{}");
  // rfind with a start position of 0 only matches at the beginning, so this checks the catalog
  // starts with the first two entries without spelling out all of them.
  EXPECT_EQ(
      catalog.rfind(
          R"([{"name":"person_id","label":"Person ID","category":"subject","example":"RU-12345"},)"
          R"({"name":"person_name","label":"Person Name","category":"subject","example":"Jordan Smith"},)",
          0),
      0u)
      << catalog;
  // The whole printed catalog, trailing newline included, parses as one array of 17 entries.
  EXPECT_EQ(ipc::parse_payload(catalog).size(), 17u);

  const std::string builtin = templates::template_set_to_json(templates::builtin_template_set());
  EXPECT_EQ(invoke("templates_effective_for_job", R"({"jobId":5})"),
            R"({"source":"app_default","set":)" + builtin + "}\n");
  // An unknown job is an error, while an unknown organization below still resolves to the
  // application default.
  EXPECT_EQ(invoke("templates_effective_for_job", R"({"jobId":99})"), "error: Job 99 not found\n");

  const std::string set =
      R"({"version":1,"joiner":", ","fields":[{"target":"PersonInImage","template":"Zoë {person_name}","enabled":true}]})";
  // The set command prints back the same text it was given, which here is already in compact key
  // order.
  EXPECT_EQ(invoke("templates_set_job", R"({"jobId":5,"payload":)" + set + "}"), set + "\n");
  EXPECT_EQ(value("SELECT stamp_templates FROM jobs WHERE id = 5"), set);
  // A set made through the CLI also moves the job's updated_at.
  EXPECT_NE(value("SELECT updated_at FROM jobs WHERE id = 5"), "2001-01-01 00:00:00");
  EXPECT_EQ(invoke("templates_get_job", R"({"jobId":5})"), set + "\n");
  EXPECT_EQ(invoke("templates_effective_for_job", R"({"jobId":5})"),
            R"({"source":"job","set":)" + set + "}\n");
  EXPECT_EQ(invoke("templates_effective_for_org", R"({"organizationId":99})"),
            R"({"source":"app_default","set":)" + builtin + "}\n");

  // Validation reports {teams} as an unknown token, and raises no issue for the empty joiner.
  EXPECT_EQ(
      invoke(
          "templates_validate",
          R"({"payload":{"version":1,"joiner":"","fields":[{"target":"Keywords","template":"{teams}","enabled":true}]}})"),
      R"({"ok":false,"issues":[{"field_target":"Keywords","kind":"unknown_token","detail":"`{teams}` is not a recognized token"}]})"
      "\n");
}

// With the settings row deleted, asking for the application default answers the built-in set. A
// later set stores its own value, and failed sets leave that value in place.
TEST_F(TemplateCli, AppDefaultIsCreatedWhenAbsentAndKeptOnABadCall) {
  exec("DELETE FROM settings WHERE key = 'default_stamp_templates'");
  const std::string builtin = templates::template_set_to_json(templates::builtin_template_set());
  EXPECT_EQ(invoke("templates_app_default", "{}"), builtin + "\n");

  const std::string set = one_field_set("UserComment", "{event_id}");
  EXPECT_EQ(invoke("templates_set_app_default", R"({"payload":)" + set + "}"), set + "\n");
  EXPECT_EQ(value("SELECT value FROM settings WHERE key = 'default_stamp_templates'"), set);
  EXPECT_EQ(invoke("templates_app_default", "{}"), set + "\n");

  EXPECT_EQ(invoke("templates_set_app_default", R"({"payload":null})"),
            "error: invalid args `payload` for command `templates_set_app_default`: invalid "
            "type: null, expected struct TemplateSet\n");
  // A repeated joiner key is refused even though both copies hold the same value.
  EXPECT_EQ(invoke("templates_set_app_default",
                   R"({"payload":{"version":1,"joiner":"","joiner":"","fields":[]}})"),
            "error: invalid args `payload` for command `templates_set_app_default`: duplicate "
            "field `joiner`\n");
  // Neither failed call touched the stored default set.
  EXPECT_EQ(value("SELECT value FROM settings WHERE key = 'default_stamp_templates'"), set);
}

}  // namespace
}  // namespace tessary::testing
