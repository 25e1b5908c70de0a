// The references experiment's commands on seeded shadow-log rows, references and
// detections: the switch, the job report and promotion eligibility.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "review_fixture.h"

namespace tessary::testing {
namespace {

using ipc::Json;

// Fixture for the labs commands: organization 1 holds Ava, Ben and Dee and three jobs with one
// photo each, while Cas belongs to organization 2 so that the report's cross-organization listing
// can be seen.
class Labs : public ReviewDb {
 protected:
  void SetUp() override {
    exec(
        "INSERT INTO organizations (id, name) VALUES (1, 'North'), (2, 'South');"
        "INSERT INTO subjects (id, external_id, display_name, organization_id) VALUES "
        "(1, 'A', 'Ava', 1), (2, 'B', 'Ben', 1), (3, 'C', 'Cas', 2), (4, 'D', 'Dee', 1);"
        "INSERT INTO jobs (id, external_id, name, organization_id) VALUES "
        "(1, 'J1', 'Game', 1), (2, 'J2', 'Other', 1), (3, 'J3', 'Big', 1);"
        "INSERT INTO job_photos (id, job_id, file_path) VALUES "
        "(1, 1, '/p/1.jpg'), (2, 2, '/p/2.jpg'), (3, 3, '/p/3.jpg');");
  }

  // rest supplies detection_id through agree in the column order above and is pasted in unquoted,
  // so text values must carry their own quotes and NULL goes in as the SQL literal.
  void log_row(std::int64_t job, std::int64_t photo, const std::string& rest) {
    exec(
        "INSERT INTO match_shadow_log (job_id, photo_id, detection_id, old_subject_id, "
        "old_score, old_source, new_subject_id, new_score, new_source, agree) VALUES (" +
        std::to_string(job) + ", " + std::to_string(photo) + ", " + rest + ")");
  }

  // path is also pasted in verbatim, so callers quote it, and passing "NULL" stores a reference
  // with no source path; every reference gets the same embedding and the version 'older_model'.
  void reference(std::int64_t subject, const std::string& path) {
    exec(fmt::format(
        "INSERT INTO face_embeddings (subject_id, embedding, source_image_path, model_version) "
        "VALUES ({}, {}, {}, 'older_model')",
        subject, sql_blob(blob2(0, 1)), path));
  }
};

// Pins how the stored text of the references_v2_enabled setting maps to the switch: only lowercase
// "off", "false" and "0" turn it off, while a missing row, SQL NULL, an empty string, "OFF" in
// upper case and any other text leave it on.
TEST_F(Labs, StatusReadsTheStoredSwitch) {
  struct SwitchCase {
    std::optional<std::string> stored;  // none: no row
    bool on;
  };
  const std::vector<SwitchCase> cases = {
      {std::nullopt, true}, {"off", false}, {"OFF", true},   {"false", false},
      {"0", false},         {"", true},     {"maybe", true}, {"NULL", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<no row>"));
    // Each case clears the row first, so a value stored by an earlier case cannot leak into the
    // next.
    exec("DELETE FROM settings WHERE key = 'references_v2_enabled'");
    if (c.stored) {
      // The "NULL" case stores an SQL NULL rather than the four-letter string, which would
      // otherwise fall into the "other text" group.
      const std::string value = *c.stored == "NULL" ? "NULL" : "'" + *c.stored + "'";
      exec("INSERT INTO settings (key, value) VALUES ('references_v2_enabled', " + value + ")");
    }
    EXPECT_EQ(ok("labs_status"), (Json{{"references_v2", c.on}}));
  }
}

// Traced counts for job 1: nine rows, three with agree = 1. Detections 12 and 13 are the only
// old_only and new_only rows; 16 (new subject NULL but source 'auto') and the NULL-source row
// count in neither. Detections 14 and 17 are the only rows counted as subject_changed. Job 2's row
// is ignored.
TEST_F(Labs, ReportCountsComparesAndListsSubjectsWithAlternates) {
  // detection, old subject, old score, old source, new subject, new score, new source, agree
  log_row(1, 1, "10, 1, 0.8, 'auto_approved', 1, 0.85, 'auto_approved', 1");
  log_row(1, 1, "11, NULL, NULL, 'unmatched', NULL, NULL, 'unmatched', 1");
  log_row(1, 1, "12, 1, 0.5, 'auto', NULL, 0.2, 'unmatched', 0");   // old only, 0.3
  log_row(1, 1, "13, 88, 0.1, 'unmatched', 2, 0.6, 'auto', 0");     // new only, 0.5
  log_row(1, 1, "14, 1, 0.6, 'auto', 2, 0.7, 'auto_approved', 0");  // changed, 0.1
  log_row(1, 1, "NULL, NULL, NULL, NULL, 2, 0.4, 'auto', 0");       // NULL source, 0.4
  log_row(1, 1, "16, 1, 0.9, 'auto', NULL, 0.3, 'auto', 0");        // NULL subject, 0.6
  // Photo 999 has no job_photos row, so detection 17 still counts as scored and changed and as a
  // win for Ava and Ben, but it is missing from the disagreement list.
  log_row(1, 999, "17, 1, 0.1, 'auto', 2, 0.9, 'auto', 0");         // photo gone, 0.8
  log_row(1, 1, "18, 4, 0.7, 'auto_approved', 4, 0.7, 'auto_approved', 1");
  log_row(2, 2, "19, 1, 0.1, 'auto', 2, 0.9, 'auto', 0");  // another job
  reference(1, "NULL");
  reference(1, "'/heads/ava.jpg'");
  // Ava ends up with 2 headshots (the NULL path counts as one) and 1 alternate; Dee has headshots
  // only, so she never appears in reference_subjects.
  reference(1, "'alternate:detection_id=10'");
  reference(2, "'alternate:detection_id=13'");
  reference(2, "'alternate:detection_id=14'");
  reference(3, "'alternate:detection_id=500'");  // a subject of another organization
  reference(4, "'/heads/dee.jpg'");              // headshots only: never listed
  // With the switch stored as 'off' the report carries labs_enabled false, but the rest of the
  // report is still produced.
  exec("INSERT INTO settings (key, value) VALUES ('references_v2_enabled', 'off')");

  const Json report = ok("labs_reference_report", {{"jobId", 1}});
  // Every listed row of job 1 lies on photo 1, so the path is fixed; an old subject id with no
  // subjects row (88) comes back as a null name.
  auto entry = [](Json detection, const char* old_name, Json old_score, Json old_source,
                  Json new_name, Json new_score, Json new_source) {
    return Json{{"detection_id", detection},
                {"photo_path", "/p/1.jpg"},
                {"old_subject_name", old_name ? Json(old_name) : Json(nullptr)},
                {"old_score", old_score},
                {"old_source", old_source},
                {"new_subject_name", new_name},
                {"new_score", new_score},
                {"new_source", new_source}};
  };
  // Disagreements are sorted by the size of the score change: 16 (0.6), 13 (0.5), NULL (0.4), 12
  // (0.3), 14 (0.1). Wins count every job-1 row by its old or new subject, agreeing rows included,
  // so Ava has old wins 10, 12, 14, 16, 17 = 5 and Ben has new wins 13, 14, NULL, 17 = 4.
  const Json want = {
      {"job_id", 1},
      {"labs_enabled", false},
      {"faces_scored", 9},
      {"agree", 3},
      {"disagree", 6},
      {"old_only", 1},
      {"new_only", 1},
      {"subject_changed", 2},
      {"disagreements", Json::array({entry(16, "Ava", 0.9, "auto", nullptr, 0.3, "auto"),
                                     entry(13, nullptr, 0.1, "unmatched", "Ben", 0.6, "auto"),
                                     entry(nullptr, nullptr, nullptr, nullptr, "Ben", 0.4, "auto"),
                                     entry(12, "Ava", 0.5, "auto", nullptr, 0.2, "unmatched"),
                                     entry(14, "Ava", 0.6, "auto", "Ben", 0.7, "auto_approved")})},
      {"reference_subjects", Json::array({Json{{"subject_id", 2},
                                               {"display_name", "Ben"},
                                               {"headshots", 0},
                                               {"alternates", 2},
                                               {"old_wins", 0},
                                               {"new_wins", 4}},
                                          Json{{"subject_id", 1},
                                               {"display_name", "Ava"},
                                               {"headshots", 2},
                                               {"alternates", 1},
                                               {"old_wins", 5},
                                               {"new_wins", 1}},
                                          Json{{"subject_id", 3},
                                               {"display_name", "Cas"},
                                               {"headshots", 0},
                                               {"alternates", 1},
                                               {"old_wins", 0},
                                               {"new_wins", 0}}})},
  };
  // Ordered objects: the fields must also come in the record's order.
  EXPECT_EQ(report, want) << report.dump(1);
}

// An unknown job gives zeroed counts and empty lists rather than an error, and with no settings
// row the switch reads as on.
TEST_F(Labs, ReportOfAJobWithoutRowsIsEmpty) {
  const Json report = ok("labs_reference_report", {{"jobId", 42}});
  EXPECT_EQ(report["faces_scored"], 0);
  EXPECT_EQ(report["disagree"], 0);
  EXPECT_EQ(report["disagreements"], Json::array());
  EXPECT_EQ(report["reference_subjects"], Json::array());
  EXPECT_EQ(report["labs_enabled"], true);
}

TEST_F(Labs, ReportListsTheHundredLargestDifferencesWithNullScoresAsZero) {
  // Differences k/1000 for k = 1..99, every other row with its old score NULL (counting as
  // 0), then two rows with both scores NULL: 101 disagreements.
  for (int k = 1; k <= 99; ++k) {
    // Odd k stores a NULL old score and even k stores 0; both give a difference of k/1000, so the
    // order depends only on k.
    log_row(
        3, 3,
        fmt::format("{}, 1, {}, 'auto', 2, {}, 'auto', 0", k, k % 2 ? "NULL" : "0", k / 1000.0));
  }
  // These two rows have a difference of 0 and tie for the last place, so only one of them fits
  // under the cap of 100.
  log_row(3, 3, "200, 1, NULL, 'auto', 2, NULL, 'auto', 0");
  log_row(3, 3, "201, 1, NULL, 'auto', 2, NULL, 'auto', 0");

  const Json list = ok("labs_reference_report", {{"jobId", 3}})["disagreements"];
  ASSERT_EQ(list.size(), 100u);
  // Entry i has difference (99 - i)/1000, so detections 99 down to 1 fill the first 99 places.
  for (int i = 0; i < 99; ++i) EXPECT_EQ(list[i]["detection_id"], 99 - i) << "entry " << i;
  // The NULL scores count as 0 only for sorting; the entry still reports them as null.
  EXPECT_EQ(list[99]["old_score"], nullptr);
  EXPECT_EQ(list[99]["new_score"], nullptr);
}

// Eligibility checks run in a fixed order, traced here: "already a reference" comes before the cap
// (21), a missing id reads like an unmatched face (999), and an alternate held by another subject
// does not block the face (34).
TEST_F(Labs, EligibilityAnswersInTheOrderAskedAndWritesNothing) {
  exec(
      "INSERT INTO face_detections (id, photo_id, bbox_x, bbox_y, bbox_w, bbox_h, embedding, "
      "matched_subject_id, match_source) VALUES "
      "(21, 1, 0, 0, 0.1, 0.1, " +
      sql_blob(blob2(1, 0)) + ", 1, 'auto'), (30, 1, 0, 0, 0.1, 0.1, " + sql_blob(blob2(1, 0)) +
      ", 1, 'auto'), (31, 1, 0, 0, 0.1, 0.1, " + sql_blob(blob2(1, 0)) +
      ", NULL, 'unmatched'), (32, 1, 0, 0, 0.1, 0.1, " + sql_blob(blob2(1, 0)) +
      ", 2, 'auto'), (33, 1, 0, 0, 0.1, 0.1, x'00', 2, 'auto'), (34, 1, 0, 0, 0.1, 0.1, " +
      sql_blob(blob2(1, 0)) + ", 2, 'auto')");
  // Ava is at the cap, one of her alternates made from detection 21. Detection 34's
  // alternate is held by Ava while the face now proposes Ben.
  reference(1, "'alternate:detection_id=21'");
  // Detection 22 has no face_detections row, yet its alternate still counts toward Ava's cap of
  // three.
  reference(1, "'alternate:detection_id=22'");
  reference(1, "'alternate:detection_id=34'");
  // A snapshot of every written table, compared at the end to show the eligibility check has no
  // side effects.
  const auto before = written_state();

  // eligible is true exactly when no reason is given, so each expected answer is built from its
  // reason alone.
  auto answer = [](std::int64_t id, Json reason) {
    return Json{{"detection_id", id}, {"eligible", reason.is_null()}, {"reason", reason}};
  };
  const Json got =
      ok("labs_reference_eligibility", {{"detectionIds", {32, 21, 30, 31, 999, 33, 34, 32}}});
  const Json want = Json::array({
      answer(32, nullptr),
      answer(21, "Already a reference"),
      answer(30,
             "Reference limit reached (3) for this subject — remove one in the References panel "
             "before adding another."),
      answer(31, "No matched subject"),
      answer(999, "No matched subject"),
      answer(33, "embedding BLOB is 1 bytes, expected 2048"),
      answer(34, nullptr),
      answer(32, nullptr),
  });
  EXPECT_EQ(got, want) << got.dump(1);
  EXPECT_EQ(written_state(), before);
  // An empty id list gives an empty array, not an error.
  EXPECT_EQ(ok("labs_reference_eligibility", {{"detectionIds", Json::array()}}), Json::array());
}

}  // namespace
}  // namespace tessary::testing
