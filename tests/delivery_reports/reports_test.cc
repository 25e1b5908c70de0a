// The statistics reports on a seeded real database, and the report CSV writer read back
// byte for byte and with python3's csv module.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "delivery/csv_files.h"
#include "read_back.h"
#include "support/command_fixture.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Seeds the database with plain SQL through the writer; each helper returns the new row's id, so a
// test builds organization, then subjects and jobs, then photos, then detections and tags.
class Reports : public ::testing::Test, public CommandFixture {
 protected:
  // Returns the writer's last insert rowid; after an UPDATE that value is stale, and callers
  // ignore it.
  std::int64_t exec(const std::string& sql) {
    auto w = db().writer();
    w->exec(sql);
    return w->getLastInsertRowid();
  }
  // Names are spliced into the SQL as they are, so a name here must contain no single quote.
  std::int64_t org(const std::string& name) {
    return exec("INSERT INTO organizations (name) VALUES ('" + name + "')");
  }
  // The name fills both external_id and display_name; an empty jersey is stored as NULL rather
  // than as an empty string, which is what makes Coach a subject without a number.
  std::int64_t subject(std::int64_t o, const std::string& name, const std::string& jersey) {
    return exec(
        "INSERT INTO subjects (external_id, display_name, organization_id, jersey_number) "
        "VALUES ('" +
        name + "', '" + name + "', " + std::to_string(o) + ", " +
        (jersey.empty() ? "NULL" : "'" + jersey + "'") + ")");
  }
  std::int64_t job(std::int64_t o, const std::string& name, const std::string& date) {
    return exec("INSERT INTO jobs (external_id, name, organization_id, shoot_date) VALUES ('" +
                name + "', '" + name + "', " + std::to_string(o) + ", '" + date + "')");
  }
  // The counter gives every photo of the test its own path, /p/1.jpg, /p/2.jpg and so on.
  std::int64_t photo(std::int64_t j) {
    return exec("INSERT INTO job_photos (job_id, file_path) VALUES (" + std::to_string(j) +
                ", '/p/" + std::to_string(++photos_) + ".jpg')");
  }
  // An empty cascade is stored as NULL, but the OCR text is NULL only for the literal "null", so
  // "" stores an empty read; matched 0 means no subject. The box and the one-byte embedding are
  // fixed placeholders.
  void detect(std::int64_t p, const std::string& cascade, const std::string& ocr,
              std::int64_t matched) {
    exec(
        "INSERT INTO face_detections (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, embedding, "
        "match_source_cascade, ocr_number, matched_subject_id) VALUES (" +
        std::to_string(p) + ", 0, 0, 1, 1, x'00', " +
        (cascade.empty() ? "NULL" : "'" + cascade + "'") + ", " +
        (ocr == "null" ? "NULL" : "'" + ocr + "'") + ", " +
        (matched ? std::to_string(matched) : "NULL") + ")");
  }
  void tag(std::int64_t p, std::int64_t s) {
    exec("INSERT INTO photo_subjects (photo_id, subject_id) VALUES (" + std::to_string(p) + ", " +
         std::to_string(s) + ")");
  }
  int photos_ = 0;
  TempDir tmp_;
};

TEST_F(Reports, CascadeCountsPerJobNewestFirst) {
  const auto o = org("School");
  const auto other = org("Other");
  const auto seven = subject(o, "Seven", "07");
  const auto nine = subject(o, "Nine", "9");
  const auto coach = subject(o, "Coach", "");
  const auto quiet = job(o, "quiet", "2026-04-01");
  const auto busy = job(o, "busy", "2026-04-02");
  job(other, "foreign", "2026-04-03");
  // Only busy gets stored cascade counters and thresholds; quiet keeps the column defaults,
  // checked below as 0.4 and 0.3.
  exec(
      "UPDATE jobs SET cascade_aws_calls_made = 3, cascade_aws_calls_skipped_high = 2, "
      "cascade_aws_calls_skipped_low = 1, cascade_high_threshold = 0.5, "
      "cascade_low_threshold = 0.25 WHERE id = " +
      std::to_string(busy));
  const auto p1 = photo(busy);
  const auto p2 = photo(busy);
  const auto q1 = photo(quiet);
  detect(p1, "adaface_direct", "7", seven);  // read and disagreed: 7 is not 07
  detect(p1, "borderline", "9", nine);       // read and agreed
  detect(p2, "below_floor", "12", 0);        // read, no match: neither figure
  detect(p2, "borderline", "", nine);        // empty read: not read
  detect(p2, "", "null", coach);             // no cascade source, no read
  detect(p2, "adaface_direct", "5", coach);  // the subject has no number: neither figure
  tag(p1, seven);
  tag(p2, seven);
  tag(q1, nine);
  // Three of the four embeddings carry the alternate: prefix, written in two letter cases, two of
  // them Seven's and one Coach's; '/main.jpg' has no prefix.
  exec("INSERT INTO face_embeddings (subject_id, embedding, source_image_path) VALUES (" +
       std::to_string(seven) + ", x'00', 'ALTERNATE:/a.jpg'), (" + std::to_string(seven) +
       ", x'00', 'alternate:/b.jpg'), (" + std::to_string(seven) + ", x'00', '/main.jpg'), (" +
       std::to_string(coach) + ", x'00', 'alternate:/c.jpg')");

  // Newest shoot date first: busy (04-02) before quiet (04-01); the job of the other organization
  // is left out, so two rows.
  const auto rows = ok("reports_cascade_stats", {{"organizationId", o}});
  ASSERT_EQ(rows.size(), 2u);
  // Six detections on p1 and p2: two adaface_direct, two borderline, one below_floor, and the one
  // without a cascade source counted only in faces_total. Comparing dumps also checks the key
  // order. Reads are 7, 9, 12 and 5, so four.
  EXPECT_EQ(rows[0].dump(), ipc::Json({{"job_id", busy},
                                       {"external_id", "busy"},
                                       {"name", "busy"},
                                       {"shoot_date", "2026-04-02"},
                                       {"status", "draft"},
                                       {"faces_total", 6},
                                       {"faces_adaface_direct", 2},
                                       {"faces_borderline", 2},
                                       {"faces_below_floor", 1},
                                       {"aws_calls_made", 3},
                                       {"aws_calls_skipped_high", 2},
                                       {"aws_calls_skipped_low", 1},
                                       {"cascade_high_threshold", 0.5},
                                       {"cascade_low_threshold", 0.25},
                                       {"ocr_numbers_read", 4},
                                       {"ocr_agreed_with_match", 1},
                                       {"ocr_disagreed_with_match", 1},
                                       {"alternates_in_use", 2}})
                                .dump());
  // A job without detections: zeros and the stored default thresholds.
  EXPECT_EQ(rows[1]["job_id"], quiet);
  // Each counting column of the empty job must be the number 0, not null.
  for (const char* k : {"faces_total", "faces_adaface_direct", "faces_borderline",
                        "faces_below_floor", "ocr_numbers_read", "ocr_agreed_with_match",
                        "ocr_disagreed_with_match", "alternates_in_use"}) {
    EXPECT_EQ(rows[1][k], 0) << k;
  }
  EXPECT_DOUBLE_EQ(rows[1]["cascade_high_threshold"].get<double>(), 0.4);
  EXPECT_DOUBLE_EQ(rows[1]["cascade_low_threshold"].get<double>(), 0.3);

  // An organization with no jobs gives an empty array, not an error.
  EXPECT_EQ(ok("reports_cascade_stats", {{"organizationId", 999}}), ipc::Json::array());
}

TEST_F(Reports, PhotosPerSubjectCountOnlyThePeriod) {
  const auto o = org("School");
  const auto other = org("Other");
  const auto bob = subject(o, "Bob", "4");
  const auto amy = subject(o, "amy", "");
  const auto zed = subject(o, "Zed", "");  // never tagged
  const auto april = job(o, "april", "2026-04-10");
  const auto may = job(o, "may", "2026-05-10");
  const auto foreign = job(other, "foreign", "2026-05-11");
  const auto a1 = photo(april), a2 = photo(april), m1 = photo(may), f1 = photo(foreign);
  tag(a1, bob);
  tag(m1, bob);
  tag(a2, amy);
  tag(m1, amy);
  tag(f1, amy);  // a photo of another organization's job never counts
  (void)zed;

  struct Row {
    std::string name;
    int photos, jobs;
    ipc::Json last_seen;
  };
  struct Case {
    ipc::Json start, end;
    std::vector<Row> want;
  };
  // A null start or end leaves that side open. In April only a1 (Bob) and a2 (amy) fall in, one
  // photo each. A start of 2026-05-10 still counts m1 shot that day, so the bound is inclusive.
  // Subjects with nothing in the period stay listed with zeros and a null last_seen, after the
  // rest.
  const std::vector<Case> cases = {
      // Equal counts: "amy" before "Bob" without regard to case; the untagged last.
      {nullptr,
       nullptr,
       {{"amy", 2, 2, "2026-05-10"}, {"Bob", 2, 2, "2026-05-10"}, {"Zed", 0, 0, nullptr}}},
      {"2026-04-01",
       "2026-04-30",
       {{"amy", 1, 1, "2026-04-10"}, {"Bob", 1, 1, "2026-04-10"}, {"Zed", 0, 0, nullptr}}},
      {"2026-05-10",
       nullptr,
       {{"amy", 1, 1, "2026-05-10"}, {"Bob", 1, 1, "2026-05-10"}, {"Zed", 0, 0, nullptr}}},
      {"2027-01-01",
       nullptr,
       {{"amy", 0, 0, nullptr}, {"Bob", 0, 0, nullptr}, {"Zed", 0, 0, nullptr}}},
  };
  for (const auto& k : cases) {
    // A null start or end from a case is sent as JSON null rather than left out.
    const auto rows = ok("reports_photos_per_subject",
                         {{"organizationId", o}, {"startDate", k.start}, {"endDate", k.end}});
    ASSERT_EQ(rows.size(), k.want.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The start date and index tag each failure with its case and row.
      EXPECT_EQ(rows[i]["display_name"], k.want[i].name) << k.start << i;
      EXPECT_EQ(rows[i]["photo_count"], k.want[i].photos) << k.start << i;
      EXPECT_EQ(rows[i]["job_count"], k.want[i].jobs) << k.start << i;
      EXPECT_EQ(rows[i]["last_seen"], k.want[i].last_seen) << k.start << i;
    }
  }
  // Without date keys the whole history counts, like the first case above.
  const auto all = ok("reports_photos_per_subject", {{"organizationId", o}});
  std::vector<std::string> keys;
  // The expected list is not alphabetical, so this checks the order of the report's columns as
  // items() yields them.
  for (const auto& [key, v] : all[1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"subject_id", "external_id", "display_name",
                                            "team_or_group", "jersey_number", "is_staff",
                                            "photo_count", "job_count", "last_seen"}));
  // Row 1 is Bob because amy sorts first without regard to case.
  EXPECT_EQ(all[1]["subject_id"], bob);
  EXPECT_EQ(all[1]["jersey_number"], "4");
  EXPECT_EQ(all[1]["team_or_group"], nullptr);
  // is_staff comes back as a JSON boolean, not the integer 0.
  EXPECT_EQ(all[1]["is_staff"], false);
}

TEST_F(Reports, WriteCsvQuotesOnlyWhatNeedsItWithCrlf) {
  const auto out = tmp_ / "r.csv";
  // Rows of any length, an empty one included; a formula is written as the caller gave it.
  const std::vector<std::vector<std::string>> rows = {
      {"say \"hi\"", "a,b"}, {"two\nlines", "   "}, {"=1+1"}, {}, {"", "x", "y"}};
  ok("reports_write_csv", {{"path", out.string()},
                           {"header", std::vector<std::string>{"name", "note"}},
                           {"rows", ipc::Json(rows)}});
  // Each record ends in CRLF. A field is quoted only when it holds a quote, comma or newline, with
  // inner quotes doubled; a newline inside a field stays a bare LF. Spaces and a leading = are
  // written as given, an empty row is a bare CRLF, and a leading empty field is just a comma.
  EXPECT_EQ(
      file_bytes(out),
      "name,note\r\n\"say \"\"hi\"\"\",\"a,b\"\r\n\"two\nlines\",   \r\n=1+1\r\n\r\n,x,y\r\n");
  // Python reads back the same rows, the empty record as an empty list.
  EXPECT_EQ(python_csv_rows(out), (std::vector<std::vector<std::string>>{{"name", "note"},
                                                                         {"say \"hi\"", "a,b"},
                                                                         {"two\nlines", "   "},
                                                                         {"=1+1"},
                                                                         {},
                                                                         {"", "x", "y"}}));

  // Writing to the same path again replaces the file; an empty header and no rows still leave one
  // CRLF.
  ok("reports_write_csv",
     {{"path", out.string()}, {"header", ipc::Json::array()}, {"rows", ipc::Json::array()}});
  EXPECT_EQ(file_bytes(out), "\r\n");
}

TEST_F(Reports, WriteCsvFailures) {
  // The parent folder does not exist.
  const auto missing = (tmp_ / "nope" / "r.csv").string();
  struct Case {
    std::string path, want;
  };
  // The failure texts: an empty path is refused before any write; an unopenable path names the
  // path.
  const std::vector<Case> cases = {
      {"", "CSV path is empty"},
      {missing, "writing CSV to " + missing},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(error("reports_write_csv",
                    {{"path", k.path}, {"header", {"a"}}, {"rows", ipc::Json::array()}}),
              k.want);
  }
  // A failed write leaves no folder behind, so the writer does not create missing parents.
  EXPECT_FALSE(fs::exists(tmp_ / "nope"));
  // A path of spaces is a name like any other: it is attempted, relative to the working
  // folder, so run it from the temporary folder.
  const auto cwd = fs::current_path();
  // A relative path resolves against the working folder, so the test moves into the temporary
  // folder and moves back afterwards.
  fs::current_path(tmp_.path());
  ok("reports_write_csv", {{"path", "   "}, {"header", {"a"}}, {"rows", ipc::Json::array()}});
  fs::current_path(cwd);
  // The file named by three spaces holds just the header record.
  EXPECT_EQ(file_bytes(tmp_ / "   "), "a\r\n");
}

}  // namespace
}  // namespace tessary::testing
