// Confirm, reject and reassign: the review state of the face, the photo's credits and the
// confirmed face's kit-colour sample, read back from the database after each command.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <vips/vips8>

#include "catalog/vips_runtime.h"
#include "face/color_choice.h"
#include "platform/process.h"
#include "review_fixture.h"
#include "support/log_capture.h"

namespace tessary::testing {
namespace {

// Log target for the confirm colour-sample and review lines captured below.
constexpr std::string_view kDetectTarget = "tessary_desktop_lib::processing::detect";

// The shirt: pure blue in the block below the face box (0.4, 0.1, 0.2, 0.2), red
// everywhere else, so only the region below the face gives blue.
constexpr face::Rgb kShirt{20, 40, 200};
constexpr face::Rgb kElsewhere{200, 30, 30};

// Writes a 100×100 RGB image: the shirt block covers x 25–74 and y 30–94. Face box 1 spans x 40–59
// and y 10–29, so the region just below it starts inside the shirt. The file format follows the
// path's extension.
void write_photo(const std::filesystem::path& path) {
  constexpr int kSide = 100;
  std::vector<std::uint8_t> px(kSide * kSide * 3);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const bool shirt = x >= 25 && x < 75 && y >= 30 && y < 95;
      const face::Rgb c = shirt ? kShirt : kElsewhere;
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kSide + x) * 3];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  vips::VImage::new_from_memory(px.data(), px.size(), kSide, kSide, 3, VIPS_FORMAT_UCHAR)
      .write_to_file(path.string().c_str());
}

// The colour the statistic gives a region of the shirt colour alone.
face::Rgb shirt_color() {
  // The expected colour comes from the same statistic run on a single shirt pixel, so the test
  // does not hard-code its output.
  const std::vector<std::uint8_t> solid = {kShirt.r, kShirt.g, kShirt.b};
  return face::dominant_non_skin_color({solid, 1, 1}).value();
}

using Credits = std::set<std::pair<std::int64_t, std::string>>;

// Fixture with a real image on disk so that confirm can decode it and sample the kit colour below
// the face.
class ReviewActions : public ReviewDb {
 protected:
  void SetUp() override {
    // vips is initialised before write_photo uses it.
    catalog::ensure_vips();
    photo_ = home_ / "game" / "shot.png";
    std::filesystem::create_directories(photo_.parent_path());
    write_photo(photo_);
    seed();
  }

  // Back to the seeded rows (the commands open their own transactions, so a case cannot
  // run inside one).
  void reset() {
    // Tables are emptied child before parent, since foreign keys are enforced and a parent cannot
    // go while rows still point at it.
    exec(
        "DELETE FROM category_color_samples; DELETE FROM photo_subjects; DELETE FROM "
        "face_embeddings; DELETE FROM face_detections; DELETE FROM job_photos; DELETE FROM "
        "jobs; DELETE FROM subjects; DELETE FROM categories; DELETE FROM organizations;");
    seed();
  }

  // Seeds photo 1 with Ava's detections 1 ('auto') and 2 ('auto_approved'), unmatched detection 3
  // and Ben's detection 4. Both Ava and Ben hold 'auto_approved' credits, Ava and Ben sit in
  // category 7, Cas has no category, and the job's high threshold is 0.55.
  void seed() {
    const std::string face = sql_blob(blob2(1, 0));
    exec(
        "INSERT INTO organizations (id, name) VALUES (1, 'North');"
        "INSERT INTO categories (id, organization_id, name) VALUES (7, 1, 'Blue');"
        "INSERT INTO subjects (id, external_id, display_name, organization_id, category_id) "
        "VALUES (1, 'A', 'Ava', 1, 7), (2, 'B', 'Ben', 1, 7), (3, 'C', 'Cas', 1, NULL);"
        "INSERT INTO jobs (id, external_id, name, organization_id, cascade_high_threshold) "
        "VALUES (1, 'J1', 'Game', 1, 0.55);"
        "INSERT INTO job_photos (id, job_id, file_path) VALUES (1, 1, '" +
        photo_.string() +
        "');"
        "INSERT INTO face_detections (id, photo_id, bbox_x, bbox_y, bbox_w, bbox_h, embedding, "
        "matched_subject_id, match_source) VALUES "
        "(1, 1, 0.4, 0.1, 0.2, 0.2, " +
        face + ", 1, 'auto'), (2, 1, 0.1, 0.1, 0.1, 0.1, " + face +
        ", 1, 'auto_approved'), (3, 1, 0.7, 0.1, 0.1, 0.1, " + face +
        ", NULL, 'unmatched'), (4, 1, 0.8, 0.5, 0.1, 0.1, " + face +
        ", 2, 'auto_approved');"
        "INSERT INTO photo_subjects (photo_id, subject_id, source) VALUES "
        "(1, 1, 'auto_approved'), (1, 2, 'auto_approved');");
  }

  std::filesystem::path photo_;
};

struct Step {
  std::string command;
  ipc::Json args;
  std::string error;               // empty: the command must succeed with null
  std::optional<Credits> credits;  // the photo's credits right after the step
};

struct ReviewCase {
  std::string name;
  std::string setup;  // SQL run before the steps
  std::vector<Step> steps;
  Credits credits;                                 // at the end
  std::map<std::int64_t, std::string> detections;  // id → "source|subject" at the end
  bool unchanged = false;                          // every written table as before
};

ipc::Json face(std::int64_t id) {
  return {{"detectionId", id}};
}
ipc::Json face_to(std::int64_t id, std::int64_t subject) {
  return {{"detectionId", id}, {"subjectId", subject}};
}

// Traced rules: a credit is removed only when no other face of that subject is still approved.
// Manual credits survive reject and reassign, and confirm turns an 'aws_auto_approved' credit into
// 'auto_approved'. A failing step (foreign key, no candidate) leaves every written table as it
// was.
TEST_F(ReviewActions, CommandTable) {
  const Credits both = {{1, "auto_approved"}, {2, "auto_approved"}};
  const std::vector<ReviewCase> cases = {
      {"confirm over a manual credit keeps it manual, a later reject leaves it",
       "UPDATE photo_subjects SET source = 'manual' WHERE subject_id = 1;"
       "UPDATE face_detections SET match_source = 'rejected' WHERE id = 2",
       {{"processing_confirm_face", face(1), "", Credits{{1, "manual"}, {2, "auto_approved"}}},
        {"processing_reject_face", face(1), "", {}}},
       {{1, "manual"}, {2, "auto_approved"}},
       {{1, "rejected|1"}}},
      {"confirm credits a subject the photo lacks",
       "DELETE FROM photo_subjects WHERE subject_id = 1",
       {{"processing_confirm_face", face(1), "", {}}},
       both,
       {{1, "confirmed|1"}}},
      {"confirm replaces an automatic credit of another source",
       "UPDATE photo_subjects SET source = 'aws_auto_approved' WHERE subject_id = 1",
       {{"processing_confirm_face", face(1), "", {}}},
       both,
       {{1, "confirmed|1"}}},
      {"rejecting the first of two approved faces keeps the credit, the last removes it",
       "UPDATE face_detections SET match_source = 'confirmed' WHERE id = 1",
       {{"processing_reject_face", face(1), "", both},
        {"processing_reject_face", face(2), "", Credits{{2, "auto_approved"}}}},
       {{2, "auto_approved"}},
       {{1, "rejected|1"}, {2, "rejected|1"}, {4, "auto_approved|2"}}},
      {"rejecting the last face removes an aws credit too",
       "UPDATE photo_subjects SET source = 'aws_auto_approved' WHERE subject_id = 1;"
       "UPDATE face_detections SET match_source = 'rejected' WHERE id = 2",
       {{"processing_reject_face", face(1), "", {}}},
       {{2, "auto_approved"}},
       {{1, "rejected|1"}}},
      {"an approved face of another subject does not keep the credit",
       "UPDATE face_detections SET match_source = 'rejected' WHERE id = 2",
       {{"processing_reject_face", face(1), "", {}}},
       {{2, "auto_approved"}},
       {{1, "rejected|1"}, {4, "auto_approved|2"}}},
      {"reject of a detection without a subject only marks it",
       "",
       {{"processing_reject_face", face(3), "", {}}},
       both,
       {{3, "rejected|∅"}}},
      {"a rejected face confirmed again credits its subject again",
       "UPDATE face_detections SET match_source = 'rejected' WHERE id = 2",
       {{"processing_reject_face", face(1), "", Credits{{2, "auto_approved"}}},
        {"processing_confirm_face", face(1), "", {}}},
       both,
       {{1, "confirmed|1"}}},
      {"reassign to the subject it already has",
       "UPDATE face_detections SET match_source = 'rejected' WHERE id = 2",
       {{"processing_reassign_face", face_to(1, 1), "", {}}},
       both,
       {{1, "reassigned|1"}}},
      {"reassign keeps the previous subject's credit while another face shows it",
       "",
       {{"processing_reassign_face", face_to(1, 3), "", {}}},
       {{1, "auto_approved"}, {2, "auto_approved"}, {3, "auto_approved"}},
       {{1, "reassigned|3"}, {2, "auto_approved|1"}}},
      {"reassign away from the last face of a subject drops its credit",
       "UPDATE face_detections SET match_source = 'rejected' WHERE id = 2",
       {{"processing_reassign_face", face_to(1, 3), "", {}}},
       {{2, "auto_approved"}, {3, "auto_approved"}},
       {{1, "reassigned|3"}}},
      {"reassign keeps a manual credit of either subject",
       "UPDATE photo_subjects SET source = 'manual';"
       "UPDATE face_detections SET match_source = 'rejected' WHERE id = 2",
       {{"processing_reassign_face", face_to(1, 2), "", {}}},
       {{1, "manual"}, {2, "manual"}},
       {{1, "reassigned|2"}}},
      {"a reassigned face confirmed keeps its new subject",
       "",
       {{"processing_reassign_face", face_to(3, 2), "", {}},
        {"processing_confirm_face", face(3), "", {}}},
       both,
       {{3, "confirmed|2"}}},
      {"reassign to a missing subject fails and changes nothing",
       "UPDATE face_detections SET match_source = 'rejected' WHERE id = 2",
       {{"processing_reassign_face", face_to(1, 999), "FOREIGN KEY constraint failed", {}}},
       both,
       {{1, "auto|1"}},
       true},
      {"confirm without a candidate fails and changes nothing",
       "",
       {{"processing_confirm_face", face(3), "detection has no candidate match", {}}},
       both,
       {{3, "unmatched|∅"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the seed, because a case's writes persist and the commands' own
    // transactions rule out wrapping the case in one.
    reset();
    if (!c.setup.empty()) exec(c.setup);
    // Taken after the case's setup SQL, so unchanged compares only what the steps themselves
    // wrote.
    const auto before = written_state();
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.command + " " + s.args.dump());
      if (s.error.empty()) {
        EXPECT_EQ(ok(s.command, s.args), nullptr);
      } else {
        EXPECT_EQ(error(s.command, s.args), s.error);
      }
      // Only steps that carry credits check them; a later step may then change the credits again.
      if (s.credits) {
        EXPECT_EQ(credits(1), *s.credits);
      }
    }
    EXPECT_EQ(credits(1), c.credits);
    // Rows are read as "source|subject", with a NULL subject shown as ∅.
    for (const auto& [id, want] : c.detections) {
      EXPECT_EQ(
          rows(fmt::format(
              "SELECT match_source, matched_subject_id FROM face_detections WHERE id = {}", id)),
          std::vector<std::string>{want})
          << "detection " << id;
    }
    if (c.unchanged) {
      EXPECT_EQ(written_state(), before);
    }
  }
}

// Every command, promotion included, reports a missing detection by the same message and writes
// nothing, whereas the eligibility check reads a missing id as "No matched subject".
TEST_F(ReviewActions, MissingDetectionIsNotFoundInEveryCommand) {
  const auto before = written_state();
  for (const auto& [command, args] : std::vector<std::pair<std::string, ipc::Json>>{
           {"processing_confirm_face", face(99)},
           {"processing_reject_face", face(99)},
           {"processing_reassign_face", face_to(99, 1)},
           {"processing_promote_face_as_reference", {{"detectionId", 99}, {"autoEvict", true}}}}) {
    EXPECT_EQ(error(command, args), "detection 99 not found") << command;
  }
  EXPECT_EQ(written_state(), before);
}

// A second confirm keeps a single credit row whose source stays 'auto_approved', rewrites
// confirmed_at and adds a second colour sample.
TEST_F(ReviewActions, ConfirmTwiceKeepsOneCreditRefreshesTheMomentAndSamplesTwice) {
  LogCapture log(kDetectTarget);
  ok("processing_confirm_face", face(1));
  // Backdating the moment shows the second confirm rewrites it rather than keeping the first
  // value.
  exec("UPDATE face_detections SET confirmed_at = '2000-01-01 00:00:00' WHERE id = 1");
  ok("processing_confirm_face", face(1));

  EXPECT_EQ(credits(1), (Credits{{1, "auto_approved"}, {2, "auto_approved"}}));
  EXPECT_EQ(scalar("SELECT count(*) FROM photo_subjects WHERE subject_id = 1"), 1);
  const auto at = text("SELECT confirmed_at FROM face_detections WHERE id = 1");
  ASSERT_TRUE(at.has_value());
  // Timestamps in 'YYYY-MM-DD hh:mm:ss' form order correctly as text, so a string comparison
  // suffices.
  EXPECT_GT(*at, "2000-01-01 00:00:00");

  const face::Rgb blue = shirt_color();
  // Expected sample: category 7, the packed shirt colour, detection 1 and source 'confirmed'.
  const std::string sample = fmt::format("7|{}|1|confirmed", blue.packed());
  EXPECT_EQ(rows("SELECT category_id, color_rgb, face_detection_id, source FROM "
                 "category_color_samples ORDER BY id"),
            (std::vector<std::string>{sample, sample}));
  EXPECT_TRUE(
      log.has_line(fmt::format("info confirm color sample: detection 1 subject 1 cat 7 "
                               "→ #{:02x}{:02x}{:02x}",
                               blue.r, blue.g, blue.b)))
      << log.text();
}

// Each review stores the job's high threshold at the moment of that review: confirm records 0.55,
// and a reassign made after the change to 0.7 records 0.7.
TEST_F(ReviewActions, ReviewedFacesCarryTheJobsHighThresholdOfTheirMoment) {
  ok("processing_confirm_face", face(1));
  exec("UPDATE jobs SET cascade_high_threshold = 0.7 WHERE id = 1");
  ok("processing_reassign_face", face_to(2, 3));
  const auto reviewed =
      "SELECT id, match_source, confirmed_threshold, confirmed_at IS NOT NULL FROM "
      "face_detections WHERE id IN (1, 2) ORDER BY id";
  EXPECT_EQ(rows(reviewed), (std::vector<std::string>{"1|confirmed|0.55|1", "2|reassigned|0.7|1"}));

  // Rejecting leaves the moment and the threshold of the last review.
  ok("processing_reject_face", face(1));
  // Reject rewrites only the source; the threshold and confirmed_at of the earlier confirm stay.
  EXPECT_EQ(rows(reviewed), (std::vector<std::string>{"1|rejected|0.55|1", "2|reassigned|0.7|1"}));
}

// In every case the confirm still succeeds and marks the face confirmed, but no sample is stored;
// only the missing file logs a warning.
TEST_F(ReviewActions, ColourSampleIsSkippedWithoutFailingTheConfirm) {
  struct SkipCase {
    std::string name;
    std::string setup;
    std::string warning;  // the start of the one warning expected; empty: none
  };
  const std::string missing = (home_ / "gone.jpg").string();
  const std::vector<SkipCase> cases = {
      {"subject without a category",
       "UPDATE face_detections SET matched_subject_id = 3 WHERE id = 1", ""},
      {"photo file missing", "UPDATE job_photos SET file_path = '" + missing + "'",
       "warning confirm color sample: image decode failed for " + missing + " — skipping: "},
      {"face box at the bottom edge leaves no region below",
       "UPDATE face_detections SET bbox_y = 0.9, bbox_h = 0.1 WHERE id = 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    exec(c.setup);
    LogCapture log(kDetectTarget);
    EXPECT_EQ(ok("processing_confirm_face", face(1)), nullptr);
    EXPECT_EQ(source_of(1), "confirmed");
    EXPECT_EQ(scalar("SELECT count(*) FROM category_color_samples"), 0);
    const std::string lines = log.text();
    if (c.warning.empty()) {
      EXPECT_EQ(lines.find("confirm color sample"), std::string::npos) << lines;
    } else {
      // rfind at position 0 is a starts-with check, since the decoder's detail after "skipping: "
      // is not fixed.
      EXPECT_EQ(lines.rfind(c.warning, 0), 0u) << lines;
    }
  }
}

// The names the photo file carries in its person field, as exiv2 reads them.
std::string people_in(const std::filesystem::path& file) {
  // Runs exiv2 quietly, printing only the value of the PersonInImage key; "--" keeps the path from
  // being read as an option, and the call is capped at 60 seconds.
  auto r = platform::run_process(
      {"exiv2", "-q", "-K", "Xmp.iptcExt.PersonInImage", "-Pv", "--", file.string()}, {}, {},
      std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Drops the single trailing newline so the result can be compared as plain text.
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// On job 2 the stamp template writes person names into the photo: after confirm the file lists Ava
// (the confirmed face) and Ben (the manual credit); after reassigning to Cas, Ava is gone and
// Ben's manual credit remains.
TEST_F(ReviewActions, ConfirmAndReassignRewriteThePhotosPeople) {
  const auto shot = home_ / "game" / "team.jpg";
  // A plain black image is enough, since only the file's metadata is read back.
  vips::VImage::black(64, 64).write_to_file(shot.string().c_str());
  exec(
      "INSERT INTO jobs (id, external_id, name, organization_id, stamp_templates) VALUES (2, "
      "'J2', 'Team', 1, '{\"version\":1,\"joiner\":\"; \",\"fields\":[{\"target\":"
      "\"PersonInImage\",\"template\":\"{person_name}\",\"enabled\":true}]}');"
      "INSERT INTO job_photos (id, job_id, file_path) VALUES (2, 2, '" +
      shot.string() +
      "');"
      "INSERT INTO face_detections (id, photo_id, bbox_x, bbox_y, bbox_w, bbox_h, embedding, "
      "matched_subject_id, match_source) VALUES (8, 2, 0.4, 0.1, 0.2, 0.2, zeroblob(2048), 1, "
      "'auto');"
      "INSERT INTO photo_subjects (photo_id, subject_id, source) VALUES (2, 2, 'manual');");

  ok("processing_confirm_face", face(8));
  EXPECT_EQ(people_in(shot), "Ava, Ben");
  ok("processing_reassign_face", face_to(8, 3));
  EXPECT_EQ(people_in(shot), "Ben, Cas");
}

}  // namespace
}  // namespace tessary::testing
