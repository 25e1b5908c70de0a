// Jobs through the dispatcher on the real migrated database: inheritance of roster and
// team kit on creation, the whole-record update, deletes and lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jobs/jobs_fixture.h"
#include "support/cli.h"
#include "support/log_capture.h"

namespace tessary::testing {
namespace {

using Strings = std::vector<std::string>;

// Only lines logged under this target are captured by LogCapture in the inheritance test.
constexpr const char* kLogTarget = "tessary_desktop_lib::commands::jobs";

// The next search starts past the inserted text, so a replacement that itself contains `from` is
// not replaced again; e.g. "{id}" becomes "17" once per occurrence.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Each test starts with two organizations, X at orgs[0] and Y at orgs[1].
class Jobs : public JobsTest {
 protected:
  void SetUp() override { orgs = {org("X"), org("Y")}; }

  struct Donor {
    int org;  // index into orgs
    std::optional<std::string> folder;
    int roster;   // assignments
    int kit;      // kit colours
    bool filter;  // team_color_filter_enabled
  };

  // A donor job made by SQL, with its own subjects, codes and colours.
  std::int64_t donor(const std::string& tag, const Donor& d) {
    const auto org_id = orgs[d.org];
    // A missing folder is written as SQL NULL, not as an empty string, so the NULL and "" cases
    // stay distinct.
    const auto id = insert(
        "INSERT INTO jobs (external_id, name, organization_id, source_folder, "
        "team_color_filter_enabled) VALUES ('" +
        tag + "', '" + tag + "', " + std::to_string(org_id) + ", " +
        (d.folder ? "'" + *d.folder + "'" : "NULL") + ", " + (d.filter ? "1" : "0") + ")");
    // Each assignment gets its own subject tag-p<i> and stamp tag-E<i>; only odd i get a secondary
    // code (i=0 NULL, i=1 'code1', i=2 NULL), so a copy is checked for both null and set codes.
    for (int i = 0; i < d.roster; ++i) {
      const auto s = subject(org_id, tag + "-p" + std::to_string(i));
      exec(
          "INSERT INTO job_assignments (job_id, subject_id, stamp_value, secondary_code) "
          "VALUES (" +
          std::to_string(id) + ", " + std::to_string(s) + ", '" + tag + "-E" + std::to_string(i) +
          "', " + (i % 2 ? "'code" + std::to_string(i) + "'" : "NULL") + ")");
    }
    // All kit rows of a donor share one category, made only when there is kit; colours 0x102030+i
    // keep each row distinct.
    const auto cat = d.kit > 0 ? category(org_id, tag + "-team") : 0;
    for (int i = 0; i < d.kit; ++i) {
      exec("INSERT INTO job_team_kit (job_id, category_id, rgb) VALUES (" + std::to_string(id) +
           ", " + std::to_string(cat) + ", " + std::to_string(0x102030 + i) + ")");
    }
    return id;
  }

  // Rows render as subject:stamp:code with '-' for a null code, in id order, so a copied roster
  // must keep the donor's subject ids, stamps, codes and order.
  Strings roster_of(std::int64_t job) {
    return texts(
        "SELECT subject_id || ':' || stamp_value || ':' || ifnull(secondary_code, '-') "
        "FROM job_assignments WHERE job_id = " +
        std::to_string(job) + " ORDER BY id");
  }
  Strings kit_of(std::int64_t job) {
    return texts("SELECT category_id || ':' || rgb FROM job_team_kit WHERE job_id = " +
                 std::to_string(job) + " ORDER BY id");
  }
  // Reads the flag of one job through count(), which returns the single selected value.
  std::int64_t filter_of(std::int64_t job) {
    return count("SELECT team_color_filter_enabled FROM jobs WHERE id = " + std::to_string(job));
  }

  std::vector<std::int64_t> orgs;
};

TEST_F(Jobs, CreationInheritsRosterAndKitByExactFolder) {
  struct Case {
    std::string name;
    std::vector<Donor> donors;  // made in this order (later = newer id)
    int new_org;
    std::optional<std::string> folder;
    int roster_from;  // donor index, -1: nothing
    int kit_from;
    bool filter_on;
    std::string trigger;  // a temporary trigger that makes one step fail
    Strings log;          // {id}: the new job; F: the case's folder
  };
  // The log expected when the full 3-assignment, 2-colour donor of most cases is inherited.
  const Strings both = {
      "info jobs_create {id}: inherited 3 roster assignment(s) from prior job for folder F",
      "info jobs_create {id}: inherited 2 team kit color(s) from prior job for folder F"};
  // In the second case the newest donor with a roster (index 2, three rows) gives the roster while
  // the only kit donor (index 0) gives the colours and its switch, which is off, so the switch
  // follows the kit donor, not the roster donor. The other-organization case shows that folder
  // matching ignores the organization. In the last two cases the temporary trigger makes only one
  // step fail: a blocked roster copy still lets the kit and switch through, and a blocked switch
  // update leaves the copied colours in place.
  const std::vector<Case> cases = {
      {"one donor gives roster, kit and switch",
       {{0, "F", 3, 2, true}},
       0,
       "F",
       0,
       0,
       true,
       "",
       both},
      {"newest donor with a roster, older donor with kit",
       {{0, "F", 0, 2, false}, {0, "F", 2, 0, true}, {0, "F", 3, 0, false}},
       0,
       "F",
       2,
       0,
       false,
       "",
       both},
      {"kit donor with the switch off",
       {{0, "F", 0, 1, false}},
       0,
       "F",
       -1,
       0,
       false,
       "",
       {"info jobs_create {id}: inherited 1 team kit color(s) from prior job for folder F"}},
      {"donor of another organization", {{0, "F", 3, 2, true}}, 1, "F", 0, 0, true, "", both},
      {"trailing slash is another folder", {{0, "F", 3, 2, true}}, 0, "F/", -1, -1, false, "", {}},
      {"no folder inherits nothing",
       {{0, std::nullopt, 3, 2, true}},
       0,
       std::nullopt,
       -1,
       -1,
       false,
       "",
       {}},
      {"the empty folder takes part",
       {{0, "", 1, 0, false}},
       0,
       "",
       0,
       -1,
       false,
       "",
       {"info jobs_create {id}: inherited 1 roster assignment(s) from prior job for folder "}},
      {"a failing roster copy is logged and the kit still comes",
       {{0, "F", 3, 2, true}},
       0,
       "F",
       -1,
       0,
       true,
       "CREATE TEMP TRIGGER block BEFORE INSERT ON job_assignments "
       "BEGIN SELECT RAISE(ABORT, 'roster blocked'); END",
       {"warning jobs_create {id}: roster inherit skipped: roster blocked",
        "info jobs_create {id}: inherited 2 team kit color(s) from prior job for folder F"}},
      {"a failing switch update keeps the copied colours",
       {{0, "F", 3, 2, true}},
       0,
       "F",
       0,
       0,
       false,
       "CREATE TEMP TRIGGER block BEFORE UPDATE OF team_color_filter_enabled ON jobs "
       "BEGIN SELECT RAISE(ABORT, 'switch blocked'); END",
       {"info jobs_create {id}: inherited 3 roster assignment(s) from prior job for folder F",
        "warning jobs_create {id}: kit inherit skipped: switch blocked"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case has folders of its own; "" and NULL are used by one case each.
    const std::string prefix = "/cards/" + std::to_string(i) + "/";
    // Absent and empty folders pass through unprefixed so they reach the command exactly as given.
    auto folder_of = [&](const std::optional<std::string>& f) -> std::optional<std::string> {
      if (!f || f->empty()) return f;
      return prefix + *f;
    };
    std::vector<std::int64_t> donors;
    for (std::size_t d = 0; d < c.donors.size(); ++d) {
      Donor spec = c.donors[d];
      spec.folder = folder_of(spec.folder);
      donors.push_back(donor("c" + std::to_string(i) + "d" + std::to_string(d), spec));
    }
    // The trigger is added only after the donors exist so their own inserts succeed, and it is
    // dropped straight after the create so later cases and the checks below are not blocked.
    if (!c.trigger.empty()) exec(c.trigger);
    // Capture starts after the donors are made, so only lines from the create call are compared.
    LogCapture log(kLogTarget);
    const auto folder = folder_of(c.folder);
    const auto id = create_job(orgs[c.new_org], "c" + std::to_string(i) + "new",
                               folder ? ipc::Json(*folder) : ipc::Json(nullptr));
    if (!c.trigger.empty()) exec("DROP TRIGGER temp.block");

    // The expected roster is the donor's rows verbatim, because the new job must point at the same
    // subjects with the same stamps and codes.
    Strings want_roster;
    if (c.roster_from >= 0) {
      for (const auto& row : roster_of(donors[c.roster_from])) want_roster.push_back(row);
    }
    EXPECT_EQ(roster_of(id), want_roster);
    // Kit rows include the category id, so the copy must reuse the donor's category.
    EXPECT_EQ(kit_of(id), c.kit_from >= 0 ? kit_of(donors[c.kit_from]) : Strings{});
    EXPECT_EQ(filter_of(id), c.filter_on ? 1 : 0);
    std::string want_log;
    const std::string folder_text = folder.value_or("");
    for (const auto& line : c.log) {
      // Only the folder's own letter is replaced, after the id.
      auto l = replace_all(line, "{id}", std::to_string(id));
      // With an empty folder the lines already end in "folder " with nothing after it, so no
      // substitution is made.
      if (!folder_text.empty()) l = replace_all(l, "folder F", "folder " + folder_text);
      want_log += l + "\n";
    }
    EXPECT_EQ(log.text(), want_log);
    // The job itself is what the command answered, whatever the copies did.
    EXPECT_EQ(ok("jobs_get", {{"id", id}})["source_folder"],
              folder ? ipc::Json(*folder) : ipc::Json(nullptr));
  }
}

// A clash in the same organization fails on the two-column unique constraint, the same id in the
// other organization succeeds, and organization 999 fails its foreign key; only two jobs remain.
TEST_F(Jobs, JobIdentifierIsUniqueWithinItsOrganizationOnly) {
  create_job(orgs[0], "2024-FALL");
  const ipc::Json again{
      {"external_id", "2024-FALL"}, {"name", "again"}, {"organization_id", orgs[0]}};
  EXPECT_EQ(error("jobs_create", {{"payload", again}}),
            "UNIQUE constraint failed: jobs.organization_id, jobs.external_id");
  ipc::Json other = again;
  other["organization_id"] = orgs[1];
  EXPECT_TRUE(call("jobs_create", {{"payload", other}}).ok);
  ipc::Json nowhere = again;
  nowhere["organization_id"] = 999;
  EXPECT_EQ(error("jobs_create", {{"payload", nowhere}}), "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 2);
}

// The SQL update sets fields the first jobs_update leaves out: the optional fields it omits are
// cleared to null, while status and aws_enabled keep their stored values until the second update
// sends them.
TEST_F(Jobs, UpdateReplacesTheRecordButKeepsStatusAndSwitchWhenAbsent) {
  const auto id = create_job(orgs[0], "J1", "/cards/a");
  exec(
      "UPDATE jobs SET shoot_date = '2024-05-01', notes = 'n', stamp_templates = '{\"v\":1}', "
      "status = 'active', aws_enabled = 1 WHERE id = " +
      std::to_string(id));
  const auto r =
      ok("jobs_update", {{"payload", {{"id", id}, {"external_id", "J1b"}, {"name", "Renamed"}}}});
  EXPECT_EQ(r["external_id"], "J1b");
  EXPECT_EQ(r["name"], "Renamed");
  EXPECT_EQ(r["status"], "active");
  EXPECT_EQ(r["aws_enabled"], true);
  for (const char* cleared : {"shoot_date", "source_folder", "notes", "stamp_templates"}) {
    EXPECT_EQ(r[cleared], nullptr) << cleared;
  }
  // The answer of the update is the stored record, as read back by jobs_get.
  EXPECT_EQ(r, ok("jobs_get", {{"id", id}}));

  const auto r2 = ok("jobs_update", {{"payload",
                                      {{"id", id},
                                       {"external_id", "J1b"},
                                       {"name", "Renamed"},
                                       {"status", "archived"},
                                       {"aws_enabled", false},
                                       {"stamp_templates", "{}"}}}});
  EXPECT_EQ(r2["status"], "archived");
  EXPECT_EQ(r2["aws_enabled"], false);
  EXPECT_EQ(r2["stamp_templates"], "{}");

  // An unknown id is an error and inserts nothing, while a missing required field is rejected when
  // arguments are parsed; get and delete on an unknown id answer null instead of an error.
  EXPECT_EQ(
      error("jobs_update", {{"payload", {{"id", 4242}, {"external_id", "x"}, {"name", "x"}}}}),
      "Job 4242 not found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE external_id = 'x'"), 0);
  EXPECT_EQ(error("jobs_update", {{"payload", {{"id", id}, {"name", "x"}}}}),
            "invalid args `payload` for command `jobs_update`: missing field `external_id`");
  EXPECT_EQ(ok("jobs_get", {{"id", 4242}}), nullptr);
  EXPECT_EQ(ok("jobs_delete", {{"id", 4242}}), nullptr);
}

// Both jobs get the same set of dependent rows, so after deleting one, each cascaded table holds
// exactly the other job's single row, while both shadow-log rows and the shared subject remain.
TEST_F(Jobs, DeleteTakesPhotosAndTheirRowsButKeepsTheShadowLog) {
  const auto job = create_job(orgs[0], "J1");
  const auto keep = create_job(orgs[0], "J2");
  const auto s = subject(orgs[0], "P1");
  const auto cat = category(orgs[0], "Team");
  for (auto j : {job, keep}) {
    const auto p = photo(j, "/p/" + std::to_string(j) + ".jpg");
    const auto ps = std::to_string(p), js = std::to_string(j), ss = std::to_string(s);
    exec("INSERT INTO photo_subjects (photo_id, subject_id) VALUES (" + ps + ", " + ss + ")");
    exec(
        "INSERT INTO face_detections (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, embedding) "
        "VALUES (" +
        ps + ", 0, 0, 1, 1, zeroblob(2048))");
    exec("INSERT INTO photo_iptc_persons (photo_id, iptc_name) VALUES (" + ps + ", 'Ann')");
    exec("INSERT INTO job_assignments (job_id, subject_id, stamp_value) VALUES (" + js + ", " + ss +
         ", 'E1')");
    exec("INSERT INTO job_team_kit (job_id, category_id, rgb) VALUES (" + js + ", " +
         std::to_string(cat) + ", 255)");
    exec("INSERT INTO match_shadow_log (job_id, photo_id) VALUES (" + js + ", " + ps + ")");
  }
  EXPECT_EQ(ok("jobs_delete", {{"id", job}}), nullptr);
  for (const char* table : {"jobs", "job_photos", "photo_subjects", "face_detections",
                            "photo_iptc_persons", "job_assignments", "job_team_kit"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_shadow_log"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects"), 1);
}

// Expected order: new (2024-09-01), then tieB before tieA since they tie on date and creation and
// tieB has the higher id, then undated sorted by its created_at 2024-03-01, then old (2023-01-01).
TEST_F(Jobs, ListsOrderByShootDateElseCreationThenNewestId) {
  auto make = [&](int o, const std::string& ext, const char* date, const char* created,
                  const char* folder) {
    return insert(
        "INSERT INTO jobs (external_id, name, organization_id, shoot_date, created_at, "
        "source_folder) VALUES ('" +
        ext + "', '" + ext + "', " + std::to_string(orgs[o]) + ", " +
        (date ? std::string("'") + date + "'" : "NULL") + ", '" + created + "', " +
        (folder ? std::string("'") + folder + "'" : "NULL") + ")");
  };
  make(0, "old", "2023-01-01", "2024-06-01 10:00:00", "/c");
  make(0, "undated", nullptr, "2024-03-01 10:00:00", "/c/");
  make(1, "new", "2024-09-01", "2024-01-01 10:00:00", "/c");
  make(0, "tieA", "2024-05-01", "2024-01-01 10:00:00", nullptr);
  make(0, "tieB", "2024-05-01", "2024-01-01 10:00:00", "/c");
  auto ids = [](const ipc::Json& list) {
    Strings out;
    for (const auto& j : list) out.push_back(j["external_id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids(ok("jobs_list")), (Strings{"new", "tieB", "tieA", "undated", "old"}));
  EXPECT_EQ(ids(ok("jobs_list_by_org", {{"organizationId", orgs[0]}})),
            (Strings{"tieB", "tieA", "undated", "old"}));
  // The folder lookup matches "/c" exactly, so "/c/" and the null folder are left out while the
  // other organization's job is included; its expected order tieB, new, old is by descending id,
  // not by shoot date.
  EXPECT_EQ(ids(ok("jobs_for_source_folder", {{"path", "/c"}})), (Strings{"tieB", "new", "old"}));
  EXPECT_EQ(ok("jobs_for_source_folder", {{"path", "/nowhere"}}), ipc::Json::array());
}

// Runs the real CLI on a temporary home, checking the printed field order and the defaults filled
// in for fields the payload leaves out.
TEST(JobsCli, CreatePrintsTheJobWithItsFieldsInOrder) {
  TempDir home;
  // The organization comes first through the CLI too, so both run on one migrated file.
  auto o =
      invoke_cli(home.path(), "organizations_create", R"({"payload":{"name":"North"}})", "off");
  ASSERT_EQ(o.exit_code, 0) << o.err;
  // The new organization's id is read from the CLI's printed JSON so the job can refer to it.
  const auto org_id = ipc::Json::parse(o.out)["id"].get<std::int64_t>();
  auto r = invoke_cli(home.path(), "jobs_create",
                      R"({"payload":{"external_id":"J-1","name":"Fall","organization_id":)" +
                          std::to_string(org_id) + R"(,"shoot_date":"2024-10-02"}})",
                      "off");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto job = ipc::Json::parse(r.out);
  Strings keys;
  for (auto it = job.begin(); it != job.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"id", "external_id", "name", "organization_id", "shoot_date", "status",
                           "source_folder", "notes", "stamp_templates", "aws_enabled", "created_at",
                           "updated_at", "completed_at"}));
  EXPECT_EQ(job["status"], "draft");
  EXPECT_EQ(job["aws_enabled"], false);
  EXPECT_EQ(job["shoot_date"], "2024-10-02");
  EXPECT_EQ(job["completed_at"], nullptr);
}

}  // namespace
}  // namespace tessary::testing
