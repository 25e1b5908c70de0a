// Subjects set on job photos by hand, through the dispatcher on the real migrated database.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jobs/jobs_fixture.h"

namespace tessary::testing {
namespace {

using Ids = std::vector<std::int64_t>;
using Strings = std::vector<std::string>;

// Fixture with one organisation holding three subjects, one job dated 2024-05-01 and that job's
// four photos, "/s/1.jpg" to "/s/4.jpg" in photos[0] to photos[3].
class Tagging : public JobsTest {
 protected:
  void SetUp() override {
    const auto o = org("North");
    bert = named(o, "B-1", "Bert");
    // Anna's display name is lower case on purpose: in byte order "anna" would sort after "Bert"
    // and "Cleo", so the listing test can show that ordering ignores case.
    anna = named(o, "A-1", "anna");
    cleo = named(o, "C-1", "Cleo");
    job_id = job(o, "J1", "2024-05-01");
    for (int i = 1; i <= 4; ++i)
      photos.push_back(photo(job_id, "/s/" + std::to_string(i) + ".jpg"));
  }

  // Values are pasted into the SQL unescaped, so ext and name must not contain a single quote.
  std::int64_t named(std::int64_t o, const std::string& ext, const std::string& name) {
    return insert("INSERT INTO subjects (external_id, display_name, organization_id) VALUES ('" +
                  ext + "', '" + name + "', " + std::to_string(o) + ")");
  }
  // The job's name is always "Job " followed by ext, which the archive test expects as "Job J2". A
  // nullopt date is written as SQL NULL, giving an undated job.
  std::int64_t job(std::int64_t o, const std::string& ext, std::optional<std::string> date) {
    return insert("INSERT INTO jobs (external_id, name, organization_id, shoot_date) VALUES ('" +
                  ext + "', 'Job " + ext + "', " + std::to_string(o) + ", " +
                  (date ? "'" + *date + "'" : "NULL") + ")");
  }

  // A photo stamped earlier from an automatic match of Bert.
  void stamped_by_detection(std::int64_t photo_id) {
    // Deleting first leaves exactly one subject row for the photo, so one photo can be restamped
    // before each case of a table-driven test.
    const auto id = std::to_string(photo_id);
    exec("DELETE FROM photo_subjects WHERE photo_id = " + id);
    exec("INSERT INTO photo_subjects (photo_id, subject_id, source) VALUES (" + id + ", " +
         std::to_string(bert) + ", 'auto_approved')");
    // Every field the set command touches gets a non-default value: status 'embedded', stamped
    // values, an error message and no processed_at. This lets a test tell a reset photo from an
    // untouched one, whose state_of is "embedded|{"k":1}|old|0".
    exec(
        "UPDATE job_photos SET status = 'embedded', stamped_values = '{\"k\":1}', "
        "error_message = 'old', processed_at = NULL WHERE id = " +
        id);
  }

  // The photo's subjects as "display name:source", in the list command's order.
  Strings subjects_of(std::int64_t photo_id) {
    Strings out;
    // ok() yields the reply's rows in the order the list command returns them. That order is kept,
    // so comparisons also check the sorting.
    for (const auto& r : ok("processing_list_photo_subjects", {{"photoId", photo_id}})) {
      out.push_back(r["subject_display_name"].get<std::string>() + ":" +
                    r["source"].get<std::string>());
    }
    return out;
  }
  // status, stamped values and error message, "-" for NULL.
  std::string state_of(std::int64_t photo_id) {
    const auto id = std::to_string(photo_id);
    // (processed_at IS NOT NULL) yields 0 or 1 in SQLite. A freshly matched photo therefore reads
    // "matched|-|-|1". at(0) throws if the photo id has no row.
    return texts(
               "SELECT status || '|' || COALESCE(stamped_values, '-') || '|' || "
               "COALESCE(error_message, '-') || '|' || (processed_at IS NOT NULL) FROM "
               "job_photos WHERE id = " +
               id)
        .at(0);
  }

  // Database ids filled in by SetUp.
  std::int64_t bert = 0, anna = 0, cleo = 0, job_id = 0;
  Ids photos;
};

// Every case starts from the stamped state. On success the old set is replaced, stamped values and
// the error are cleared and processed_at is set. On failure the old auto row and the whole photo
// state survive, so the change happens all at once or not at all.
TEST_F(Tagging, SetReplacesTheWholeSetOrKeepsTheOldOne) {
  // Listing the same subject twice hits the unique (photo_id, subject_id) pair.
  const std::string unique_error =
      "UNIQUE constraint failed: photo_subjects.photo_id, photo_subjects.subject_id";
  // The state stamped_by_detection leaves behind, expected whenever the command fails.
  const std::string kept = "embedded|{\"k\":1}|old|0";
  const struct {
    const char* name;
    Ids subjects;
    std::optional<std::string> error;
    Strings after;
    std::string state;
  } cases[] = {
      {"two subjects", {cleo, anna}, {}, {"anna:manual", "Cleo:manual"}, "matched|-|-|1"},
      {"same subject again", {bert}, {}, {"Bert:manual"}, "matched|-|-|1"},
      {"empty list", {}, {}, {}, "pending|-|-|1"},
      {"subject twice", {anna, anna}, unique_error, {"Bert:auto_approved"}, kept},
      {"unknown subject",
       {anna, 9999},
       "FOREIGN KEY constraint failed",
       {"Bert:auto_approved"},
       kept},
  };
  // The same photo serves every case; the restamp at the top of the loop isolates the cases.
  const auto p = photos[0];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stamped_by_detection(p);
    // count reads the single integer the query yields; here that is the id of the one row
    // stamped_by_detection left.
    const auto old_id =
        count("SELECT id FROM photo_subjects WHERE photo_id = " + std::to_string(p));
    auto reply =
        call("processing_set_photo_subjects", {{"photoId", p}, {"subjectIds", c.subjects}});
    if (c.error) {
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.value, *c.error);
    } else {
      EXPECT_TRUE(reply.ok) << reply.value;
      EXPECT_EQ(reply.value, nullptr);
      // Replaced rows are new rows, never the old ones relabelled.
      EXPECT_EQ(count("SELECT COUNT(*) FROM photo_subjects WHERE id = " + std::to_string(old_id)),
                0);
    }
    EXPECT_EQ(subjects_of(p), c.after);
    EXPECT_EQ(state_of(p), c.state);
    // Rows written by hand never carry a confidence, checked across the whole table and not just
    // photo p.
    EXPECT_EQ(count("SELECT COUNT(*) FROM photo_subjects WHERE confidence IS NOT NULL"), 0);
  }
}

// Only photos[0] is stamped; the other three photos keep the non-'pending' status count at 1
// below.
TEST_F(Tagging, UnknownPhotoSucceedsOnlyWithNothingToStore) {
  stamped_by_detection(photos[0]);
  // An empty list against a missing photo stores nothing, so no constraint is hit and the call
  // succeeds.
  EXPECT_EQ(ok("processing_set_photo_subjects", {{"photoId", 9999}, {"subjectIds", Ids{}}}),
            nullptr);
  EXPECT_EQ(error("processing_set_photo_subjects", {{"photoId", 9999}, {"subjectIds", {anna}}}),
            "FOREIGN KEY constraint failed");
  // The failed call left photos[0]'s stamped row as the only row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_subjects"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_photos WHERE status <> 'pending'"), 1);
}

// The bulk command applies photos one at a time. A failure ends the loop without undoing the
// photos already done.
TEST_F(Tagging, BulkStopsAtTheFirstFailure) {
  for (auto p : photos) stamped_by_detection(p);
  // The third photo does not exist: the first two keep their change, the fourth is not
  // touched.
  EXPECT_EQ(
      error("processing_set_photo_subjects_bulk",
            {{"photoIds", {photos[0], photos[1], 9999, photos[3]}}, {"subjectIds", {anna, cleo}}}),
      "FOREIGN KEY constraint failed");
  for (auto p : {photos[0], photos[1]}) {
    EXPECT_EQ(subjects_of(p), (Strings{"anna:manual", "Cleo:manual"}));
    EXPECT_EQ(state_of(p), "matched|-|-|1");
  }
  EXPECT_EQ(subjects_of(photos[3]), Strings{"Bert:auto_approved"});
  EXPECT_EQ(state_of(photos[3]), "embedded|{\"k\":1}|old|0");

  // An empty photo list succeeds and writes nothing. The 6 rows are 2 each on photos[0] and
  // photos[1], plus Bert's row on photos[2] and Bert's row on photos[3].
  EXPECT_EQ(ok("processing_set_photo_subjects_bulk", {{"photoIds", Ids{}}, {"subjectIds", {anna}}}),
            nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_subjects"), 6);

  // An empty subject list clears each listed photo and sets it to 'pending' with processed_at set.
  EXPECT_EQ(ok("processing_set_photo_subjects_bulk",
               {{"photoIds", {photos[1], photos[3]}}, {"subjectIds", Ids{}}}),
            nullptr);
  for (auto p : {photos[1], photos[3]}) {
    EXPECT_EQ(subjects_of(p), Strings{});
    EXPECT_EQ(state_of(p), "pending|-|-|1");
  }
}

TEST_F(Tagging, ListsPhotoSubjectsByNameIgnoringCase) {
  // Subjects are sent as cleo, bert, anna and come back as anna, Bert, Cleo.
  ok("processing_set_photo_subjects", {{"photoId", photos[0]}, {"subjectIds", {cleo, bert, anna}}});
  const auto rows = ok("processing_list_photo_subjects", {{"photoId", photos[0]}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["subject_display_name"], "anna");
  EXPECT_EQ(rows[1]["subject_display_name"], "Bert");
  EXPECT_EQ(rows[2]["subject_display_name"], "Cleo");
  // The row id is database-generated, so it is copied from the reply. The comparison then checks
  // every other field and that no extra field exists.
  EXPECT_EQ(rows[1], (ipc::Json{{"id", rows[1]["id"]},
                                {"photo_id", photos[0]},
                                {"subject_id", bert},
                                {"confidence", nullptr},
                                {"source", "manual"},
                                {"subject_external_id", "B-1"},
                                {"subject_display_name", "Bert"}}));
  // An unknown photo lists as an empty array, not an error.
  EXPECT_EQ(ok("processing_list_photo_subjects", {{"photoId", 9999}}), ipc::Json::array());
}

// Archive order is shoot_date newest first, undated jobs last, then file path within a job. n2 is
// inserted before n1 yet "/n/1.jpg" comes first.
TEST_F(Tagging, ArchiveListsNewestShootFirstAndUndatedJobsLast) {
  // count here reads the organisation id of the fixture's job.
  const auto o = count("SELECT organization_id FROM jobs WHERE id = " + std::to_string(job_id));
  const auto undated = job(o, "J0", std::nullopt);
  const auto newer = job(o, "J2", "2025-01-10");
  const auto u1 = photo(undated, "/u/1.jpg");
  const auto n2 = photo(newer, "/n/2.jpg"), n1 = photo(newer, "/n/1.jpg");
  ok("processing_set_photo_subjects_bulk",
     {{"photoIds", {u1, photos[1], n2, photos[0], n1}}, {"subjectIds", {anna}}});

  // Each archive row is rendered as the job's external id followed by the file path, e.g.
  // "J2/n/1.jpg".
  auto archive = [this](std::int64_t subject) {
    Strings out;
    for (const auto& r : ok("processing_archive_for_subject", {{"subjectId", subject}})) {
      out.push_back(r["job_external_id"].get<std::string>() + r["file_path"].get<std::string>());
    }
    return out;
  };
  EXPECT_EQ(archive(anna),
            (Strings{"J2/n/1.jpg", "J2/n/2.jpg", "J1/s/1.jpg", "J1/s/2.jpg", "J0/u/1.jpg"}));
  EXPECT_EQ(archive(cleo), Strings{});

  const auto first = ok("processing_archive_for_subject", {{"subjectId", anna}})[0];
  EXPECT_EQ(first, (ipc::Json{{"photo_id", n1},
                              {"job_id", newer},
                              {"file_path", "/n/1.jpg"},
                              {"status", "matched"},
                              {"processed_at", first["processed_at"]},
                              {"job_name", "Job J2"},
                              {"job_external_id", "J2"}}));
  EXPECT_TRUE(first["processed_at"].is_string());

  // Deleted photos and jobs leave the archive with their rows.
  exec("DELETE FROM jobs WHERE id = " + std::to_string(newer));
  // Deleting the J2 job removes both of its rows from the archive, and deleting u1 removes J0's
  // only row.
  exec("DELETE FROM job_photos WHERE id = " + std::to_string(u1));
  EXPECT_EQ(archive(anna), (Strings{"J1/s/1.jpg", "J1/s/2.jpg"}));
}

}  // namespace
}  // namespace tessary::testing
