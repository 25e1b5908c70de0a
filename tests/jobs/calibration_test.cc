// The calibration flags and report through the dispatcher on the real migrated database:
// one seeded "ground truth" job whose figures were counted by hand from the definitions,
// under each size filter.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jobs/jobs_fixture.h"

namespace tessary::testing {
namespace {

// The band figures in report order: detections, tp, fp.
struct Band {
  int detections, tp, fp;
};
struct Figures {
  int photos = 0, photos_with_iptc = 0, detections_total = 0, detections_excluded = 0;
  std::vector<Band> bands;  // empty: seven bands of zeros
  int false_negatives = 0, false_positives_no_iptc = 0, ocr_miss = 0, photo_ocr_miss = 0,
      photo_excluded = 0;
  bool aws_present = false;
  int aws_total = 0, aws_excluded = 0, aws_tp = 0, aws_fp = 0, aws_fn = 0, aws_fp_no_iptc = 0;
};

ipc::Json report_json(std::int64_t job_id, const Figures& f) {
  static const char* const kLabels[] = {
      "0.60+", "0.50-0.59", "0.40-0.49 auto", "0.30-0.39 border", "0.20-0.29", "< 0.20", "null"};
  ipc::Json bands = ipc::Json::array();
  for (size_t i = 0; i < 7; ++i) {
    const Band b = f.bands.empty() ? Band{0, 0, 0} : f.bands[i];
    bands.push_back(
        {{"band", kLabels[i]}, {"detections", b.detections}, {"tp", b.tp}, {"fp", b.fp}});
  }
  return {{"job_id", job_id},
          {"photos", f.photos},
          {"photos_with_iptc", f.photos_with_iptc},
          {"detections_total", f.detections_total},
          {"detections_excluded", f.detections_excluded},
          {"bands", bands},
          {"false_negatives", f.false_negatives},
          {"false_positives_no_iptc", f.false_positives_no_iptc},
          {"ocr_miss_count", f.ocr_miss},
          {"photo_ocr_miss_count", f.photo_ocr_miss},
          {"photo_excluded_count", f.photo_excluded},
          {"aws_present", f.aws_present},
          {"aws_detections_total", f.aws_total},
          {"aws_detections_excluded", f.aws_excluded},
          {"aws_tp", f.aws_tp},
          {"aws_fp", f.aws_fp},
          {"aws_false_negatives", f.aws_fn},
          {"aws_false_positives_no_iptc", f.aws_fp_no_iptc}};
}

class Calibration : public JobsTest {
 protected:
  struct Face {
    std::int64_t photo;
    std::optional<double> similarity;
    std::optional<std::int64_t> subject;
    double side;  // square box
    std::string engine = "auraface";
    int excluded = 0;
    int ocr_miss = 0;
  };

  void SetUp() override {
    const auto o = org("North");
    ann = named(o, "Ann");
    ben = named(o, "Ben");
    cat = named(o, "Cat");
    job = new_job(o, "J1");
    other_job = new_job(o, "J2");
    // P1: names of Ann and Ben, both resolved. P2: "ann", in another case and unresolved.
    // P3: no names. P4: excluded photo with a jersey miss, Cat resolved. P5: an unresolved
    // name. P6: nothing at all.
    for (int i = 1; i <= 6; ++i) p.push_back(photo(job, "/j1/" + std::to_string(i) + ".jpg"));
    names(p[0], "Ann", ann);
    names(p[0], "Ben", ben);
    names(p[1], "ann", std::nullopt);
    names(p[3], "Cat", cat);
    names(p[4], "Zed", std::nullopt);
    exec(
        "UPDATE job_photos SET excluded_from_calibration = 1, ocr_miss_visible_jersey = 1 "
        "WHERE id = " +
        std::to_string(p[3]));

    const Face faces[] = {
        // P1: the largest box that counts is 100 × 100; the 200 × 200 face is excluded.
        {p[0], 0.60, ann, 100},              // 0.60+, true positive
        {p[0], 0.50, cat, 80},               // 0.50-0.59, false positive, false negative
        {p[0], 0.20, {}, 50},                // 0.20-0.29, false negative
        {p[0], {}, {}, 200, "auraface", 1},  // excluded: only detections_excluded
        {p[0], {}, {}, 100},                 // null band, false negative
        {p[0], 0.70, ben, 60, "aws"},        // aws true positive
        {p[0], 0.70, cat, 120, "aws"},       // aws false positive and false negative
        {p[0], 0.10, {}, 10, "aws", 1},      // aws excluded
        // P2: a case-only difference is no name hit; no resolved name, no false negative.
        {p[1], 0.45, ann, 100},                // 0.40-0.49, false positive
        {p[1], 0.35, {}, 100},                 // 0.30-0.39
        {p[1], 0.90, ann, 10, "auraface", 1},  // excluded and small
        // P3: no names.
        {p[2], 0.19, ben, 100},                   // < 0.20, false positive without names
        {p[2], 0.30, {}, 100, "auraface", 0, 1},  // 0.30-0.39, jersey miss
        // P4: the photo's flag keeps these out of every tp, fp and fn, not out of the bands.
        {p[3], 0.55, cat, 100},
        {p[3], 0.25, {}, 100},
        // P5: matched, not the stored name.
        {p[4], 0.65, ben, 100},  // 0.60+, false positive
    };
    for (const auto& f : faces) face(f);

    const auto q1 = photo(other_job, "/j2/1.jpg");
    names(q1, "Ann", ann);
    face({q1, 0.9, ann, 100});
  }

  std::int64_t named(std::int64_t o, const std::string& name) {
    return insert("INSERT INTO subjects (external_id, display_name, organization_id) VALUES ('" +
                  name + "-1', '" + name + "', " + std::to_string(o) + ")");
  }
  std::int64_t new_job(std::int64_t o, const std::string& ext) {
    return insert("INSERT INTO jobs (external_id, name, organization_id) VALUES ('" + ext + "', '" +
                  ext + "', " + std::to_string(o) + ")");
  }
  void names(std::int64_t photo_id, const std::string& name, std::optional<std::int64_t> subject) {
    exec("INSERT INTO photo_iptc_persons (photo_id, iptc_name, resolved_subject_id) VALUES (" +
         std::to_string(photo_id) + ", '" + name + "', " +
         (subject ? std::to_string(*subject) : "NULL") + ")");
  }
  std::int64_t face(const Face& f) {
    auto opt = [](auto v) { return v ? std::to_string(*v) : std::string("NULL"); };
    return insert(
        "INSERT INTO face_detections (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, embedding, "
        "matched_subject_id, match_source, engine, adaface_top_similarity, "
        "excluded_from_calibration, ocr_miss_visible_jersey) VALUES (" +
        std::to_string(f.photo) + ", 0, 0, " + std::to_string(f.side) + ", " +
        std::to_string(f.side) + ", zeroblob(2048), " + opt(f.subject) + ", '" +
        (f.subject ? "auto" : "unmatched") + "', '" + f.engine + "', " + opt(f.similarity) + ", " +
        std::to_string(f.excluded) + ", " + std::to_string(f.ocr_miss) + ")");
  }

  ipc::Json report(const ipc::Json& args) { return ok("processing_calibration_report", args); }

  std::int64_t ann = 0, ben = 0, cat = 0, job = 0, other_job = 0;
  std::vector<std::int64_t> p;
};

TEST_F(Calibration, GroundTruthFiguresUnderEachSizeFilter) {
  const Figures unfiltered{
      .photos = 6,
      .photos_with_iptc = 4,
      .detections_total = 13,
      .detections_excluded = 2,
      .bands = {{2, 1, 1}, {2, 0, 1}, {1, 0, 1}, {2, 0, 0}, {2, 0, 0}, {1, 0, 0}, {1, 0, 0}},
      .false_negatives = 3,
      .false_positives_no_iptc = 1,
      .ocr_miss = 1,
      .photo_ocr_miss = 1,
      .photo_excluded = 1,
      .aws_present = true,
      .aws_total = 3,
      .aws_excluded = 1,
      .aws_tp = 1,
      .aws_fp = 1,
      .aws_fn = 1,
      .aws_fp_no_iptc = 0};
  // 60 % of P1's 100 × 100: the 50, 60 and 10 pixel boxes drop out, and on P2 the small
  // excluded face (its own 100 × 100 neighbours set the size). detections_excluded does not
  // take the filter; aws_detections_excluded does.
  Figures sixty = unfiltered;
  sixty.detections_total = 11;
  sixty.bands[4] = {1, 0, 0};
  sixty.false_negatives = 2;
  sixty.aws_total = 1;
  sixty.aws_excluded = 0;
  sixty.aws_tp = 0;
  // At least the largest counted box: on P1 the 80 pixel box drops out too; the excluded
  // 200 pixel box and the 120 pixel aws box stay.
  Figures full = sixty;
  full.detections_total = 10;
  full.bands[1] = {1, 0, 0};
  full.false_negatives = 1;
  const struct {
    const char* name;
    ipc::Json args;
    const Figures& expected;
  } cases[] = {
      {"absent", {{"jobId", job}}, unfiltered},
      {"null", {{"jobId", job}, {"minBboxPctOfLargest", nullptr}}, unfiltered},
      {"zero", {{"jobId", job}, {"minBboxPctOfLargest", 0}}, unfiltered},
      {"negative", {{"jobId", job}, {"minBboxPctOfLargest", -1}}, unfiltered},
      {"0.6", {{"jobId", job}, {"minBboxPctOfLargest", 0.6}}, sixty},
      {"1", {{"jobId", job}, {"minBboxPctOfLargest", 1}}, full},
      {"1.5 is 1", {{"jobId", job}, {"minBboxPctOfLargest", 1.5}}, full},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report(c.args), report_json(job, c.expected)) << c.name;
  }
}

TEST_F(Calibration, JobsWithoutRemoteDetectionsOrWithoutRows) {
  const Figures nothing{};
  Figures other = nothing;
  other.photos = other.photos_with_iptc = other.detections_total = 1;
  other.bands = {{1, 1, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  EXPECT_EQ(report({{"jobId", other_job}}), report_json(other_job, other));
  for (const std::int64_t unknown : {std::int64_t{0}, std::int64_t{9999}, std::int64_t{-3}}) {
    EXPECT_EQ(report({{"jobId", unknown}, {"minBboxPctOfLargest", 0.6}}),
              report_json(unknown, nothing));
  }
  EXPECT_EQ(error("processing_calibration_report", {{"jobId", job}, {"minBboxPctOfLargest", "0.6"}})
                .rfind("invalid args `minBboxPctOfLargest`", 0),
            0u);
}

TEST_F(Calibration, FlagsSetAndClearTheirOwnColumnOnly) {
  const auto d = face({p[5], 0.9, ann, 100});
  auto flags = [&] {
    return texts(
        "SELECT excluded_from_calibration || ocr_miss_visible_jersey FROM job_photos WHERE id = " +
        std::to_string(p[5]) +
        " UNION ALL SELECT excluded_from_calibration || ocr_miss_visible_jersey FROM "
        "face_detections WHERE id = " +
        std::to_string(d));
  };
  using Strings = std::vector<std::string>;
  const struct {
    const char* command;
    const char* id_key;
    bool photo;
    bool flag;
    Strings expected;  // photo's then detection's flags, excluded then jersey miss
  } steps[] = {
      {"processing_set_photo_excluded_from_calibration", "photoId", true, true, {"10", "00"}},
      {"processing_set_photo_excluded_from_calibration", "photoId", true, true, {"10", "00"}},
      {"processing_set_photo_ocr_miss_flag", "photoId", true, true, {"11", "00"}},
      {"processing_set_excluded_from_calibration", "detectionId", false, true, {"11", "10"}},
      {"processing_set_ocr_miss_flag", "detectionId", false, true, {"11", "11"}},
      {"processing_set_photo_excluded_from_calibration", "photoId", true, false, {"01", "11"}},
      {"processing_set_photo_ocr_miss_flag", "photoId", true, false, {"00", "11"}},
      {"processing_set_excluded_from_calibration", "detectionId", false, false, {"00", "01"}},
      {"processing_set_ocr_miss_flag", "detectionId", false, false, {"00", "00"}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(ok(s.command, {{s.id_key, s.photo ? p[5] : d}, {"flag", s.flag}}), nullptr)
        << s.command;
    EXPECT_EQ(flags(), s.expected) << s.command << " " << s.flag;
  }

  const auto before = texts(
      "SELECT group_concat(excluded_from_calibration || ocr_miss_visible_jersey, ',') FROM "
      "(SELECT excluded_from_calibration, ocr_miss_visible_jersey FROM job_photos UNION ALL "
      "SELECT excluded_from_calibration, ocr_miss_visible_jersey FROM face_detections)");
  for (const auto& s : steps) {
    EXPECT_EQ(ok(s.command, {{s.id_key, 987654}, {"flag", true}}), nullptr) << s.command;
    EXPECT_EQ(error(s.command, {{s.id_key, d}, {"flag", 1}})
                  .rfind("invalid args `flag` for command `" + std::string(s.command) + "`", 0),
              0u);
  }
  EXPECT_EQ(texts("SELECT group_concat(excluded_from_calibration || ocr_miss_visible_jersey, ',') "
                  "FROM (SELECT excluded_from_calibration, ocr_miss_visible_jersey FROM "
                  "job_photos UNION ALL SELECT excluded_from_calibration, "
                  "ocr_miss_visible_jersey FROM face_detections)"),
            before);

  // The photo flag moves the detection out of the true positives, not out of its band.
  const auto band_of = [&] { return report({{"jobId", job}})["bands"][0]; };
  EXPECT_EQ(band_of(), (ipc::Json{{"band", "0.60+"}, {"detections", 3}, {"tp", 1}, {"fp", 1}}));
  names(p[5], "Ann", ann);
  EXPECT_EQ(band_of(), (ipc::Json{{"band", "0.60+"}, {"detections", 3}, {"tp", 2}, {"fp", 1}}));
  ok("processing_set_photo_excluded_from_calibration", {{"photoId", p[5]}, {"flag", true}});
  EXPECT_EQ(band_of(), (ipc::Json{{"band", "0.60+"}, {"detections", 3}, {"tp", 1}, {"fp", 1}}));
  ok("processing_set_excluded_from_calibration", {{"detectionId", d}, {"flag", true}});
  EXPECT_EQ(band_of(), (ipc::Json{{"band", "0.60+"}, {"detections", 2}, {"tp", 1}, {"fp", 1}}));
}

}  // namespace
}  // namespace tessary::testing
