// The review lists over detections, subjects and IPTC names seeded by SQL in the real
// migrated database, called through the dispatcher.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jobs/jobs_fixture.h"

namespace tessary::testing {
namespace {

using Ids = std::vector<std::int64_t>;

// Fixture that seeds one organization with three jobs, five photos, six face detections, three
// IPTC names and two photo subjects, then runs the review commands over them. The tests name
// detections by their index in d, which follows insertion order.
class Review : public JobsTest {
 protected:
  // One detection row to seed. An empty confidence or subject is written as SQL NULL.
  struct Detection {
    std::int64_t photo;
    std::optional<double> confidence;
    std::string source;
    std::string engine;
    std::optional<std::int64_t> subject;
  };

  // Detections are inserted before the subject "Gone" is deleted, so d[2] starts with a subject
  // and then loses it. The queue later reports d[2] with no subject id, name or external id.
  void SetUp() override {
    const auto o = org("North");
    // Anna is inserted by hand so that she carries the external id 'A-1', which the queue item
    // test reads back.
    anna = insert(
        "INSERT INTO subjects (external_id, display_name, organization_id) VALUES ('A-1', "
        "'Anna', " +
        std::to_string(o) + ")");
    bert = subject(o, "Bert");
    const auto gone = subject(o, "Gone");
    job1 = job(o, "J1", 0);
    job2 = job(o, "J2", 0);
    // job3 is the only job created with the switch set to 1. The overall summary relies on this
    // job to keep aws_enabled true.
    job3 = job(o, "J3", 1);  // switch on, no photos
    // Photo statuses are p1 matched, p2 and p4 pending, p3 matched, and an unnamed unmatched photo
    // in job2. p4 gets no detections, and the unnamed photo only counts in the job 2 and overall
    // summaries.
    p1 = photo(job1, "/shoot/1.jpg", "matched");
    p2 = photo(job1, "/shoot/2.jpg", "pending");
    p4 = photo(job1, "/shoot/4.jpg", "pending");
    p3 = photo(job2, "/other/3.jpg", "matched");
    photo(job2, "/other/5.jpg", "unmatched");

    // Confidences in seeded order are 0.9, none, 0.5, 0.7, 0.5 and 0.95. The queue therefore lists
    // d1 first, then d2 and d4 tied at 0.5, then d3, d0 and d5.
    const Detection seeded[] = {
        {p1, 0.9, "auto", "auraface", anna},              // d[0]
        {p1, std::nullopt, "unmatched", "auraface", {}},  // d[1]
        {p2, 0.5, "auto_approved", "auraface", gone},     // d[2], subject deleted below
        {p3, 0.7, "auto_approved", "aws", anna},          // d[3]
        {p2, 0.5, "ocr_only", "auraface", bert},          // d[4], ties d[2]
        {p1, 0.95, "auto_approved", "auraface", bert},    // d[5]
    };
    // Every row gets the same box (10, 20.5, 30, 40), quality 0.8 and a 2048-byte zero blob as its
    // embedding. The returned id is appended to d.
    for (const auto& s : seeded) {
      d.push_back(insert(
          "INSERT INTO face_detections (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, embedding, "
          "quality, matched_subject_id, match_confidence, match_source, engine) VALUES (" +
          std::to_string(s.photo) + ", 10, 20.5, 30, 40, zeroblob(2048), 0.8, " +
          (s.subject ? std::to_string(*s.subject) : "NULL") + ", " +
          (s.confidence ? std::to_string(*s.confidence) : "NULL") + ", '" + s.source + "', '" +
          s.engine + "')"));
    }
    // Only d[4] gets an OCR number and both flags set, so the item test can tell it apart from
    // d[2], which shares its photo and confidence.
    exec(
        "UPDATE face_detections SET ocr_number = '12', ocr_miss_visible_jersey = 1, "
        "excluded_from_calibration = 1 WHERE id = " +
        std::to_string(d[4]));
    // The subject is deleted only after d[2] has been inserted pointing at it.
    exec("DELETE FROM subjects WHERE id = " + std::to_string(gone));
    // All three IPTC names go on p1 only. The queue joins them as "Amy, Bo, Zed", and photos
    // without names get null.
    for (const char* name : {"Amy", "Bo", "Zed"}) {
      exec("INSERT INTO photo_iptc_persons (photo_id, iptc_name) VALUES (" + std::to_string(p1) +
           ", '" + name + "')");
    }
    // p1 gets Anna and p2 gets Bert, so pending photo p2 also has a subject. The summary test
    // needs this for its clamped unmatched count.
    exec("INSERT INTO photo_subjects (photo_id, subject_id, source) VALUES (" + std::to_string(p1) +
         ", " + std::to_string(anna) + ", 'auto_approved'), (" + std::to_string(p2) + ", " +
         std::to_string(bert) + ", 'manual')");
  }

  // Uses ext as both the external id and the name. aws is written as-is into aws_enabled (0 or 1
  // here).
  std::int64_t job(std::int64_t o, const std::string& ext, int aws) {
    return insert("INSERT INTO jobs (external_id, name, organization_id, aws_enabled) VALUES ('" +
                  ext + "', '" + ext + "', " + std::to_string(o) + ", " + std::to_string(aws) +
                  ")");
  }

  // Returns the detection ids of the review queue in the order the command returns them.
  Ids queue_ids(const ipc::Json& args) {
    Ids out;
    for (const auto& item : ok("processing_list_review_queue", args)) {
      out.push_back(item["id"].get<std::int64_t>());
    }
    return out;
  }

  // Filled in by SetUp and zero until then.
  std::int64_t anna = 0, bert = 0, job1 = 0, job2 = 0, job3 = 0, p1 = 0, p2 = 0, p3 = 0, p4 = 0;
  Ids d;
};

// Each case maps its arguments to the expected queue as indexes into d. A missing key, a null
// value, an empty engine and an empty sources array all mean no filter.
TEST_F(Review, QueueFiltersAndOrder) {
  const ipc::Json all_null = {{"jobId", nullptr}, {"sources", nullptr}, {"engine", nullptr}};
  const struct {
    const char* name;
    ipc::Json args;
    std::vector<int> expected;  // indexes into d
  } cases[] = {
      // No confidence first, then ascending; the tie at 0.5 by detection id.
      {"no filter", ipc::Json::object(), {1, 2, 4, 3, 0, 5}},
      {"nulls", all_null, {1, 2, 4, 3, 0, 5}},
      {"job 1", {{"jobId", job1}}, {1, 2, 4, 0, 5}},
      {"job 2", {{"jobId", job2}}, {3}},
      {"unknown job", {{"jobId", 999}}, {}},
      {"empty engine", {{"engine", ""}}, {1, 2, 4, 3, 0, 5}},
      {"aws", {{"engine", "aws"}}, {3}},
      {"auraface", {{"engine", "auraface"}}, {1, 2, 4, 0, 5}},
      {"empty sources", {{"sources", ipc::Json::array()}}, {1, 2, 4, 3, 0, 5}},
      {"one source", {{"sources", {"auto"}}}, {0}},
      {"three sources", {{"sources", {"auto", "unmatched", "ocr_only"}}}, {1, 4, 0}},
      {"all filters",
       {{"jobId", job1}, {"engine", "auraface"}, {"sources", {"auto_approved", "confirmed"}}},
       {2, 5}},
      {"engine and source", {{"engine", "aws"}, {"sources", {"auto_approved"}}}, {3}},
      {"quote in a source", {{"sources", {"auto' OR '1'='1"}}}, {}},
  };
  // Turns indexes into the real detection ids before comparing.
  for (const auto& c : cases) {
    Ids expected;
    for (int i : c.expected) expected.push_back(d[static_cast<size_t>(i)]);
    EXPECT_EQ(queue_ids(c.args), expected) << c.name;
  }

  // A string where an array of sources is expected is rejected. rfind with position 0 only checks
  // that the message starts with this text.
  EXPECT_EQ(error("processing_list_review_queue", {{"sources", "auto"}})
                .rfind("invalid args `sources` for command `processing_list_review_queue`", 0),
            0u);
}

// For job1 the queue order is d1, d2, d4, d0, d5, so items[1] is d[2], items[2] is d[4] and
// items[3] is d[0].
TEST_F(Review, QueueItemsCarryNamesFlagsAndIptcPersons) {
  const auto items = ok("processing_list_review_queue", {{"jobId", job1}});
  ASSERT_EQ(items.size(), 5u);
  // d[2]: its subject was deleted; its photo has no IPTC names.
  EXPECT_EQ(items[1], (ipc::Json{{"id", d[2]},
                                 {"photo_id", p2},
                                 {"photo_path", "/shoot/2.jpg"},
                                 {"bbox_x", 10.0},
                                 {"bbox_y", 20.5},
                                 {"bbox_w", 30.0},
                                 {"bbox_h", 40.0},
                                 {"quality", 0.8},
                                 {"matched_subject_id", nullptr},
                                 {"matched_subject_name", nullptr},
                                 {"matched_subject_external_id", nullptr},
                                 {"match_confidence", 0.5},
                                 {"match_source", "auto_approved"},
                                 {"iptc_persons", nullptr},
                                 {"ocr_miss_visible_jersey", false},
                                 {"excluded_from_calibration", false},
                                 {"ocr_number", nullptr}}));
  // items[2] is d[4], the one row given an OCR number and both flags, with Bert as its live
  // subject.
  EXPECT_EQ(items[2]["ocr_number"], "12");
  EXPECT_EQ(items[2]["ocr_miss_visible_jersey"], true);
  EXPECT_EQ(items[2]["excluded_from_calibration"], true);
  EXPECT_EQ(items[2]["matched_subject_name"], "Bert");
  // d[0]: a live subject, and the photo's three IPTC names in one string.
  EXPECT_EQ(items[3]["id"], d[0]);
  EXPECT_EQ(items[3]["matched_subject_id"], anna);
  EXPECT_EQ(items[3]["matched_subject_name"], "Anna");
  EXPECT_EQ(items[3]["matched_subject_external_id"], "A-1");
  EXPECT_EQ(items[3]["iptc_persons"], "Amy, Bo, Zed");
}

// p1 has d0, d1 and d5, returned in id order. Under the queue's confidence order, d1 with no
// confidence would come first instead.
TEST_F(Review, DetectionsOfAPhoto) {
  const auto rows = ok("processing_list_face_detections", {{"photoId", p1}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["id"], d[0]);
  EXPECT_EQ(rows[1]["id"], d[1]);
  EXPECT_EQ(rows[2]["id"], d[5]);
  // keys_of keeps key order. This list has no engine, subject name, OCR or flag fields, unlike the
  // queue items.
  EXPECT_EQ(keys_of(rows[1]),
            (std::vector<std::string>{"id", "photo_id", "bbox_x", "bbox_y", "bbox_w", "bbox_h",
                                      "quality", "matched_subject_id", "match_confidence",
                                      "match_source", "created_at"}));
  EXPECT_EQ(rows[1]["match_confidence"], nullptr);
  EXPECT_EQ(rows[1]["matched_subject_id"], nullptr);
  EXPECT_EQ(rows[1]["match_source"], "unmatched");
  EXPECT_EQ(rows[1]["bbox_y"], 20.5);
  EXPECT_TRUE(rows[1]["created_at"].is_string());
  // A photo with no detections yields an empty array, not an error.
  EXPECT_EQ(ok("processing_list_face_detections", {{"photoId", p4}}), ipc::Json::array());
  EXPECT_EQ(error("processing_list_face_detections", ipc::Json::object()),
            "invalid args `photoId` for command `processing_list_face_detections`: command "
            "processing_list_face_detections missing required key photoId");
}

// Tests the photo summary per job and over all jobs, including the aws_enabled switch.
TEST_F(Review, MatchSummaryPerJobAndOverall) {
  // Builds the expected summary object in the command's key order.
  auto summary = [](int total, int matched, int unmatched, int pending, int auraface, int aws,
                    bool aws_enabled) {
    return ipc::Json{{"total_photos", total},
                     {"matched_photos", matched},
                     {"scanned_unmatched_photos", unmatched},
                     {"pending_photos", pending},
                     {"auraface_matched_photos", auraface},
                     {"aws_matched_photos", aws},
                     {"aws_enabled", aws_enabled}};
  };
  // The matched counts follow photo_subjects rows, not the status column: p3 has status 'matched'
  // yet job 2 reports 0. The unmatched count is total minus matched minus pending, so overall it
  // is 5 - 2 - 2 = 1, and for job 2 it is 2 - 0 - 0 = 2.
  const struct {
    const char* name;
    ipc::Json args;
    ipc::Json expected;
  } cases[] = {
      // Photo 2 is pending and has a subject: 3 - 2 - 2 is clamped to 0. The auto-approved
      // detection whose subject was deleted counts for no engine.
      {"job 1", {{"jobId", job1}}, summary(3, 2, 0, 2, 1, 0, false)},
      // Switch off, but an 'aws' auto-approved detection.
      {"job 2", {{"jobId", job2}}, summary(2, 0, 2, 0, 0, 1, true)},
      {"switch on", {{"jobId", job3}}, summary(0, 0, 0, 0, 0, 0, true)},
      {"unknown job", {{"jobId", 999}}, summary(0, 0, 0, 0, 0, 0, false)},
      {"all jobs", ipc::Json::object(), summary(5, 2, 1, 2, 1, 1, true)},
      {"null job", {{"jobId", nullptr}}, summary(5, 2, 1, 2, 1, 1, true)},
  };
  // The case name is printed with any mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(ok("processing_job_match_summary", c.args), c.expected) << c.name;
  }

  // Without a job the switch of any job counts.
  exec("DELETE FROM face_detections WHERE engine = 'aws'");
  // With the aws detection gone, only job3's switch still makes the overall flag true.
  EXPECT_EQ(ok("processing_job_match_summary")["aws_enabled"], true);
  // With every switch off and no aws detections left, the overall flag turns false.
  exec("UPDATE jobs SET aws_enabled = 0");
  EXPECT_EQ(ok("processing_job_match_summary")["aws_enabled"], false);
}

// Source counts come back as [source, count] pairs ordered by source name. For job1 they are d0
// auto, d2 and d5 auto_approved, d4 ocr_only and d1 unmatched.
TEST_F(Review, SourceCountsPerJobAndOverall) {
  using Counts = std::vector<std::pair<std::string, int>>;
  // Checks that each pair has exactly two elements while collecting it.
  auto counts = [this](const ipc::Json& args) {
    Counts out;
    for (const auto& c : ok("processing_review_source_counts", args)) {
      EXPECT_EQ(c.size(), 2u);
      out.emplace_back(c[0].get<std::string>(), c[1].get<int>());
    }
    return out;
  };
  EXPECT_EQ(counts({{"jobId", job1}}),
            (Counts{{"auto", 1}, {"auto_approved", 2}, {"ocr_only", 1}, {"unmatched", 1}}));
  EXPECT_EQ(counts({{"jobId", job2}}), (Counts{{"auto_approved", 1}}));
  EXPECT_EQ(counts({{"jobId", 999}}), Counts{});
  // Over all jobs, d3 in job2 raises auto_approved from 2 to 3.
  EXPECT_EQ(counts(ipc::Json::object()),
            (Counts{{"auto", 1}, {"auto_approved", 3}, {"ocr_only", 1}, {"unmatched", 1}}));
  // Pins the wire format to an array of two-element arrays rather than an object keyed by source.
  EXPECT_EQ(ok("processing_review_source_counts", {{"jobId", job2}}).dump(),
            R"([["auto_approved",1]])");
}

}  // namespace
}  // namespace tessary::testing
