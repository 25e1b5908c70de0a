// Job assignments through the dispatcher on the real migrated database; jobs are made by
// SQL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "people/people_fixture.h"

namespace tessary::testing {
namespace {

using Strings = std::vector<std::string>;

constexpr const char* kStampUnique =
    "UNIQUE constraint failed: job_assignments.job_id, job_assignments.stamp_value";
constexpr const char* kSubjectUnique =
    "UNIQUE constraint failed: job_assignments.job_id, job_assignments.subject_id";

class Assignments : public PeopleTest {
 protected:
  void SetUp() override {
    north = org("North");
    // Fixed job ids, so the scope message can be compared whole.
    exec("INSERT INTO jobs (id, external_id, name, organization_id) VALUES (3, 'J3', 'J3', " +
         std::to_string(north) + "), (5, 'J5', 'J5', " + std::to_string(north) + ")");
    ann = subject(north, "P1", "ann");
    bob = subject(north, "P2", "Bob");
    cid = subject(north, "P3", "Cid");
    dee = subject(north, "P4", "dee");
    eve = subject(north, "P5", "Eve");
  }

  static ipc::Json item(std::int64_t job_id, std::int64_t subject_id, const std::string& stamp) {
    return {{"job_id", job_id}, {"subject_id", subject_id}, {"stamp_value", stamp}};
  }

  // "subject:stamp" of every assignment of a job, by subject id.
  Strings rows_of(std::int64_t job_id) {
    return texts(
        "SELECT subject_id || ':' || stamp_value || ':' || ifnull(secondary_code, '-') "
        "FROM job_assignments WHERE job_id = " +
        std::to_string(job_id) + " ORDER BY subject_id");
  }

  std::int64_t north = 0, ann = 0, bob = 0, cid = 0, dee = 0, eve = 0;
};

TEST_F(Assignments, BulkSortsEveryItemIntoOneOutcome) {
  assign(5, eve, "E0");
  auto with_code = item(5, dee, "E4");
  with_code["secondary_code"] = "S4";
  const ipc::Json items = {
      item(3, 7, "E7"),     // another job: errored, nothing run
      item(5, ann, "E1"),   // created
      item(5, ann, "E1b"),  // the same subject again in the batch: skipped
      item(5, eve, "E9"),   // assigned before the batch: skipped
      item(5, 999, "E2"),   // no such subject: the foreign key refuses it
      item(5, bob, "E1"),   // Person-Event ID already taken in the job
      item(5, cid, ""),     // created, an empty Person-Event ID
      item(3, 8, "E8"),     // another job again
      with_code,            // created with its code
  };
  const auto r = ok("assignments_create_bulk", {{"jobId", 5}, {"items", items}});
  const ipc::Json expected = {
      {"created", 3},
      {"skipped_duplicate", 2},
      {"errored", 4},
      {"errors",
       {{{"subject_id", 7}, {"message", "subject 7 carries job_id 3 but bulk is scoped to 5"}},
        {{"subject_id", 999}, {"message", "FOREIGN KEY constraint failed"}},
        {{"subject_id", bob}, {"message", kStampUnique}},
        {{"subject_id", 8}, {"message", "subject 8 carries job_id 3 but bulk is scoped to 5"}}}}};
  EXPECT_EQ(r, expected);
  EXPECT_EQ(rows_of(5), (Strings{std::to_string(ann) + ":E1:-", std::to_string(cid) + "::-",
                                 std::to_string(dee) + ":E4:S4", std::to_string(eve) + ":E0:-"}));
  EXPECT_EQ(rows_of(3), Strings{});

  // Two people with an empty Person-Event ID collide like any other pair.
  const auto again = ok("assignments_create_bulk", {{"jobId", 5}, {"items", {item(5, bob, "")}}});
  EXPECT_EQ(again["errored"], 1);
  EXPECT_EQ(again["errors"][0]["message"], kStampUnique);

  EXPECT_EQ(ok("assignments_create_bulk", {{"jobId", 5}, {"items", ipc::Json::array()}}),
            (ipc::Json{{"created", 0},
                       {"skipped_duplicate", 0},
                       {"errored", 0},
                       {"errors", ipc::Json::array()}}));
}

TEST_F(Assignments, OneMalformedItemRejectsTheWholeBatch) {
  struct Case {
    std::string items;
    std::string error;
  };
  const std::string good =
      R"({"job_id":5,"subject_id":)" + std::to_string(ann) + R"(,"stamp_value":"E1"})";
  const std::vector<Case> cases = {
      {"[" + good + R"(,{"job_id":5,"subject_id":2}])",
       "invalid args `items` for command `assignments_create_bulk`: missing field `stamp_value`"},
      {"[" + good + R"(,"E2"])",
       "invalid args `items` for command `assignments_create_bulk`: invalid type: string \"E2\", "
       "expected struct NewAssignment"},
      {"[" + good + R"(,{"job_id":5,"subject_id":2,"stamp_value":"a","stamp_value":"b"}])",
       "invalid args `items` for command `assignments_create_bulk`: duplicate field "
       "`stamp_value`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    EXPECT_EQ(error("assignments_create_bulk", parsed(R"({"jobId":5,"items":)" + c.items + "}")),
              c.error);
  }
  EXPECT_EQ(error("assignments_update", parsed(R"({"payload":[1]})")),
            "invalid args `payload` for command `assignments_update`: invalid length 1, expected "
            "struct UpdateAssignment with 3 elements");
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_assignments"), 0);
}

TEST_F(Assignments, SingleRowCreateUpdateDeleteAndList) {
  const auto a = ok("assignments_create", {{"payload", item(5, bob, "E2")}});
  EXPECT_EQ(keys_of(a),
            (Strings{"id", "job_id", "subject_id", "stamp_value", "secondary_code", "created_at"}));
  EXPECT_EQ(a["secondary_code"], nullptr);
  EXPECT_EQ(a["stamp_value"], "E2");
  auto coded = item(5, ann, "E1");
  coded["secondary_code"] = "S1";
  const auto b = ok("assignments_create", {{"payload", coded}});
  // The same subject in another job is fine; twice in one job, or one Person-Event ID for
  // two people, is not.
  ok("assignments_create", {{"payload", item(3, bob, "E2")}});
  EXPECT_EQ(error("assignments_create", {{"payload", item(5, bob, "E3")}}), kSubjectUnique);
  EXPECT_EQ(error("assignments_create", {{"payload", item(5, cid, "E2")}}), kStampUnique);
  EXPECT_EQ(error("assignments_create", {{"payload", item(9, cid, "E2")}}),
            "FOREIGN KEY constraint failed");

  const auto list = ok("assignments_list_for_job", {{"jobId", 5}});
  EXPECT_EQ(keys_of(list[0]),
            (Strings{"id", "job_id", "subject_id", "stamp_value", "secondary_code",
                     "subject_external_id", "subject_display_name"}));
  EXPECT_EQ(field_of(list, "subject_display_name"), (Strings{"ann", "Bob"}));
  EXPECT_EQ(field_of(list, "subject_external_id"), (Strings{"P1", "P2"}));
  EXPECT_EQ(field_of(list, "secondary_code"), (Strings{"S1", "null"}));
  EXPECT_EQ(ok("assignments_list_for_job", {{"jobId", 999}}), ipc::Json::array());

  // An update replaces both values: no secondary_code clears the stored one.
  const auto u = ok("assignments_update", {{"payload", {{"id", b["id"]}, {"stamp_value", "E7"}}}});
  EXPECT_EQ(u["stamp_value"], "E7");
  EXPECT_EQ(u["secondary_code"], nullptr);
  EXPECT_EQ(u["created_at"], b["created_at"]);
  EXPECT_EQ(u["subject_id"], ann);
  const auto rows = count("SELECT COUNT(*) FROM job_assignments");
  EXPECT_EQ(error("assignments_update", {{"payload", {{"id", 42}, {"stamp_value", "E"}}}}),
            "Assignment 42 not found after update");
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_assignments"), rows);

  EXPECT_EQ(ok("assignments_delete", {{"id", a["id"]}}), nullptr);
  EXPECT_EQ(ok("assignments_delete", {{"id", 999}}), nullptr);
  EXPECT_EQ(rows_of(5), Strings{std::to_string(ann) + ":E7:-"});

  // Deleting a job takes its assignments with it.
  exec("DELETE FROM jobs WHERE id = 5");
  EXPECT_EQ(rows_of(5), Strings{});
  EXPECT_EQ(rows_of(3), Strings{std::to_string(bob) + ":E2:-"});
}

// SQLite ends the transaction by itself after some failures; the batch must then be refused
// as a whole, not go on in autocommit while reporting the lost items as created.
TEST_F(Assignments, BatchEndedBySqliteIsRefusedAndLeavesNothing) {
  assign(3, eve, "E0");
  exec("CREATE TEMP TRIGGER lose_batch BEFORE INSERT ON job_assignments WHEN new.subject_id = " +
       std::to_string(cid) + " BEGIN SELECT RAISE(ROLLBACK, 'assignment store unavailable'); END");
  const ipc::Json items = {item(5, ann, "E1"), item(5, bob, "E2"), item(5, cid, "E3"),
                           item(5, dee, "E4")};
  EXPECT_EQ(error("assignments_create_bulk", {{"jobId", 5}, {"items", items}}),
            "assignment store unavailable");
  EXPECT_EQ(rows_of(5), Strings{});
  EXPECT_EQ(rows_of(3), Strings{std::to_string(eve) + ":E0:-"});

  // The writer is left outside any transaction: the next batch works.
  exec("DROP TRIGGER lose_batch");
  EXPECT_EQ(ok("assignments_create_bulk", {{"jobId", 5}, {"items", items}})["created"], 4);
}

TEST_F(Assignments, BatchThatRunsOutOfRoomIsRefusedAndLeavesNothing) {
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "INSERT INTO subjects (external_id, display_name, organization_id) SELECT 'B' || i, "
      "'Kid ' || i, " +
      std::to_string(north) + " FROM n");
  assign(3, eve, "E0");
  const auto pages = count("PRAGMA page_count");
  exec("PRAGMA max_page_count = " + std::to_string(pages + 1));
  ipc::Json items = ipc::Json::array();
  for (const auto& id : texts("SELECT id FROM subjects WHERE external_id LIKE 'B%'")) {
    items.push_back(item(5, std::stoll(id), "Person-Event " + id + std::string(200, '.')));
  }
  EXPECT_EQ(error("assignments_create_bulk", {{"jobId", 5}, {"items", items}}),
            "database or disk is full");
  exec("PRAGMA max_page_count = 1073741823");
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_assignments WHERE job_id = 5"), 0);
  EXPECT_EQ(rows_of(3), Strings{std::to_string(eve) + ":E0:-"});
}

}  // namespace
}  // namespace tessary::testing
