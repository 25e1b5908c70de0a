// Promoting a face to an alternate reference of its subject: the cap, the eviction order,
// the reference gate, and the alternate's removal when the face is rejected or reassigned.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "face/local/loader.h"
#include "review_fixture.h"
#include "support/log_capture.h"

namespace tessary::testing {
namespace {

// The log target whose lines LogCapture collects, so the tests can check what promotion, eviction
// and removal report.
constexpr std::string_view kDetectTarget = "tessary_desktop_lib::processing::detect";

// Fixture: detection 1 belongs to Ava and has a decodable embedding, detection 5 has no subject,
// and detection 6 belongs to Ava but its embedding is one byte long.
class Promote : public ReviewDb {
 protected:
  void SetUp() override {
    exec(
        "INSERT INTO organizations (id, name) VALUES (1, 'North');"
        "INSERT INTO subjects (id, external_id, display_name, organization_id) VALUES "
        "(1, 'A', 'Ava', 1), (2, 'B', 'Ben', 1);"
        "INSERT INTO jobs (id, external_id, name, organization_id) VALUES (1, 'J1', 'Game', 1);"
        "INSERT INTO job_photos (id, job_id, file_path) VALUES (1, 1, '/photos/1.jpg');"
        "INSERT INTO face_detections (id, photo_id, bbox_x, bbox_y, bbox_w, bbox_h, embedding, "
        "matched_subject_id, match_source) VALUES "
        "(1, 1, 0.1, 0.1, 0.1, 0.1, " +
        sql_blob(blob2(1, 0)) +
        ", 1, 'auto_approved'),"
        "(5, 1, 0.5, 0.1, 0.1, 0.1, " +
        sql_blob(blob2(1, 0)) +
        ", NULL, 'unmatched'),"
        "(6, 1, 0.7, 0.1, 0.1, 0.1, x'00', 1, 'auto')");
  }

  // An alternate of subject 1 made from detection 100 + id, of another recogniser (so the
  // gate has nothing of the current one to compare with).
  void alternate(std::int64_t id, const std::string& quality, const std::string& created_at) {
    // quality goes in unquoted, so "NULL" stores an unscored alternate; created_at is quoted as
    // text.
    exec(
        fmt::format("INSERT INTO face_embeddings (id, subject_id, embedding, source_image_path, "
                    "quality_score, model_version, created_at) VALUES ({}, 1, {}, "
                    "'alternate:detection_id={}', {}, 'older_model', '{}')",
                    id, sql_blob(blob2(0, 1)), 100 + id, quality, created_at));
  }

  // Ids come back as strings in ascending id order, so a new row promoted after the seeds sorts
  // last.
  std::vector<std::string> alternates_of(std::int64_t subject) {
    return rows(fmt::format(
        "SELECT id FROM face_embeddings WHERE subject_id = {} AND source_image_path LIKE "
        "'alternate:%' ORDER BY id",
        subject));
  }

  ipc::Json promote(std::int64_t detection, bool evict) {
    return {{"detectionId", detection}, {"autoEvict", evict}};
  }
};

// Promoting the same detection twice returns the first row's id and does not add a second row;
// both calls still log the same line.
TEST_F(Promote, TwiceGivesTheSameRowCopiedFromTheDetection) {
  LogCapture log(kDetectTarget);
  const auto first = ok("processing_promote_face_as_reference", promote(1, false));
  // Asserted, since first.get<int>() below needs an integer.
  ASSERT_TRUE(first.is_number_integer()) << first;
  EXPECT_EQ(ok("processing_promote_face_as_reference", promote(1, false)), first);
  // No engine is registered: the row carries the fallback version.
  EXPECT_EQ(rows("SELECT id, subject_id, source_image_path, quality_score, model_version, "
                 "embedding = (SELECT embedding FROM face_detections WHERE id = 1) FROM "
                 "face_embeddings"),
            (std::vector<std::string>{fmt::format(
                "{}|1|alternate:detection_id=1|∅|adaface_ir101_ft_v2|1", first.get<int>())}));
  const std::string line =
      fmt::format("info promoted detection 1 as alternate reference embedding {}", first.dump());
  EXPECT_EQ(log.text(), line + "\n" + line + "\n");
}

// With an engine registered, its recogniser's version is stored on the new row; the identical
// headshot carries another version, so the near-duplicate gate does not compare it and promotion
// succeeds.
TEST_F(Promote, TheLoadedRecognisersVersionIsStoredAndGated) {
  // Only the engine's recogniser name is consulted; no model runs.
  auto engine = std::make_shared<face::LocalEngine>();
  engine->recognizer = face::kRecognizers[0];
  // Installing the engine on the app is what makes its recogniser name the current version for the
  // command.
  app().engine = engine;
  // Identical to the face, but made by another recogniser: not comparable, so no refusal.
  exec(
      "INSERT INTO face_embeddings (subject_id, embedding, source_image_path, model_version) "
      "VALUES (1, " +
      sql_blob(blob2(1, 0)) + ", '/heads/ava.jpg', 'adaface_ir101_ft_v2')");
  const auto id = ok("processing_promote_face_as_reference", promote(1, false));
  EXPECT_EQ(text("SELECT model_version FROM face_embeddings WHERE id = " + id.dump()),
            "adaface_ir101_ft_v5");
}

// Both refusals run with autoEvict true and must still leave every written table exactly as the
// snapshot taken before the call.
TEST_F(Promote, RefusalsWriteNothing) {
  struct Refusal {
    std::string name;
    ipc::Json args;
    std::string error;
  };
  alternate(11, "0.9", "2024-03-01 10:00:00");
  alternate(12, "0.5", "2024-03-01 10:00:00");
  exec("UPDATE face_detections SET matched_subject_id = 2 WHERE id = 6");
  const std::vector<Refusal> cases = {
      {"no subject", promote(5, true), "detection 5 has no matched subject"},
      {"embedding that does not decode", promote(6, true),
       "embedding BLOB is 1 bytes, expected 2048"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = written_state();
    EXPECT_EQ(error("processing_promote_face_as_reference", c.args), c.error);
    EXPECT_EQ(written_state(), before);
  }
}

// Three alternates is the cap, and an unscored one counts toward it; without autoEvict the command
// returns the bare code AT_REFERENCE_CAP rather than a message.
TEST_F(Promote, AtTheCapWithoutEvictionIsTheCapCode) {
  alternate(11, "0.9", "2024-03-01 10:00:00");
  alternate(12, "0.5", "2024-03-01 10:00:00");
  alternate(13, "NULL", "2024-03-01 10:00:00");
  const auto before = written_state();
  EXPECT_EQ(error("processing_promote_face_as_reference", promote(1, false)), "AT_REFERENCE_CAP");
  EXPECT_EQ(written_state(), before);
}

// Eviction picks the victim by score, then age, then id. An unscored alternate ranks after every
// scored one even when it is older, equal scores fall back to the oldest created_at, and full ties
// take the lowest id whatever the insertion order.
TEST_F(Promote, EvictionTakesTheLowestScoreThenTheOldestThenTheLowestId) {
  struct Seed {
    std::int64_t id;
    std::string quality;
    std::string created_at;
  };
  struct EvictCase {
    std::string name;
    std::vector<Seed> seeds;
    std::int64_t evicted;
  };
  const std::string t = "2024-03-01 10:00:00";
  const std::vector<EvictCase> cases = {
      {"lowest score", {{11, "0.9", t}, {12, "0.2", t}, {13, "NULL", "2020-01-01 00:00:00"}}, 12},
      {"unscored after every scored row",
       {{11, "NULL", "2020-01-01 00:00:00"}, {12, "0.8", t}, {13, "0.9", t}},
       12},
      {"all unscored: the oldest",
       {{11, "NULL", "2024-03-02 00:00:00"},
        {12, "NULL", "2024-03-01 00:00:00"},
        {13, "NULL", "2024-03-03 00:00:00"}},
       12},
      {"equal scores: the oldest", {{11, "0.5", t}, {12, "0.5", t}, {13, "0.5", "2023-01-01"}}, 13},
      {"all alike: the lowest id", {{13, "NULL", t}, {12, "NULL", t}, {11, "NULL", t}}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share the fixture, so each one starts from an empty embeddings table.
    exec("DELETE FROM face_embeddings");
    for (const auto& s : c.seeds) alternate(s.id, s.quality, s.created_at);
    LogCapture log(kDetectTarget);
    const auto id = ok("processing_promote_face_as_reference", promote(1, true));
    // The survivors are the two unevicted seeds in id order, followed by the new row, whose id is
    // higher than every seed's.
    std::vector<std::string> want;
    for (std::int64_t kept = 11; kept <= 13; ++kept) {
      if (kept != c.evicted) want.push_back(std::to_string(kept));
    }
    want.push_back(id.dump());
    EXPECT_EQ(alternates_of(1), want);
    // The log names the evicted id, so it can be checked against the case's expected victim.
    EXPECT_TRUE(log.has_line(fmt::format(
        "info evicted alternate reference embedding {} for subject 1 to free a slot", c.evicted)))
        << log.text();
  }
}

// At the cap with eviction on, alternate 12 would be evicted first; the identical headshot of the
// fallback version then triggers the similarity refusal, and the whole change is rolled back.
TEST_F(Promote, GateRefusalAfterAnEvictionKeepsTheEvictedAlternate) {
  alternate(11, "0.9", "2024-03-01 10:00:00");
  alternate(12, "0.2", "2024-03-01 10:00:00");
  alternate(13, "0.5", "2024-03-01 10:00:00");
  // A headshot of the current recogniser identical to the face: a near-duplicate.
  exec(
      "INSERT INTO face_embeddings (id, subject_id, embedding, source_image_path, "
      "model_version) VALUES (20, 1, " +
      sql_blob(blob2(1, 0)) + ", '/heads/ava.jpg', 'adaface_ir101_ft_v2')");
  const auto before = written_state();
  LogCapture log(kDetectTarget);
  EXPECT_EQ(error("processing_promote_face_as_reference", promote(1, true)),
            "Nearly identical to an existing reference (similarity 1.00) — adding it wouldn't "
            "teach the matcher anything new.");
  // Alternate 12 is still there, so the eviction did not survive the refusal.
  EXPECT_EQ(written_state(), before);
  // The eviction was undone, so the log does not claim it.
  EXPECT_EQ(log.text(), "");
}

// Rejecting or reassigning detection 1 deletes every alternate made from it, under any subject,
// while alternate 11 (made from detection 111) stays.
TEST_F(Promote, RejectAndReassignRemoveTheFacesAlternateWhereverItIs) {
  struct RemovalCase {
    std::string command;
    ipc::Json args;
    std::string line;
  };
  const std::vector<RemovalCase> cases = {
      {"processing_reject_face",
       {{"detectionId", 1}},
       "info reject: removed 2 alternate embedding(s) for detection 1"},
      {"processing_reassign_face",
       {{"detectionId", 1}, {"subjectId", 2}},
       "info reassign: removed 2 stale alternate(s) for detection 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    exec("DELETE FROM face_embeddings");
    // The previous case changed detection 1's review state, so it is put back on Ava before
    // promoting again.
    exec("UPDATE face_detections SET matched_subject_id = 1, match_source = 'auto' WHERE id = 1");
    // An unrelated alternate that must survive, which shows the removal matches the detection and
    // not the subject.
    alternate(11, "NULL", "2024-03-01 10:00:00");
    ok("processing_promote_face_as_reference", promote(1, false));
    // The same face promoted earlier while it was credited to the other subject.
    exec("INSERT INTO face_embeddings (subject_id, embedding, source_image_path) VALUES (2, " +
         sql_blob(blob2(1, 0)) + ", 'alternate:detection_id=1')");
    LogCapture log(kDetectTarget);
    ok(c.command, c.args);
    EXPECT_EQ(rows("SELECT id FROM face_embeddings"), std::vector<std::string>{"11"});
    EXPECT_TRUE(log.has_line(c.line)) << log.text();
  }
}

}  // namespace
}  // namespace tessary::testing
