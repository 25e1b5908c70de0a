// Person names read from job photos with the real ExifTool, from JPEGs and XMP sidecars
// the tests write, resolved against subjects made by SQL in the real migrated database.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <SQLiteCpp/Transaction.h>

#include "exif/read.h"
#include "jobs/iptc_persons.h"
#include "jobs/jobs_fixture.h"
#include "support/exiftool_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class IptcPersons : public JobsTest {
 protected:
  void SetUp() override {
    org_id = org("North");
    job_id = insert("INSERT INTO jobs (external_id, name, organization_id) VALUES ('J1', 'J1', " +
                    std::to_string(org_id) + ")");
  }

  std::int64_t named_subject(std::int64_t org, const std::string& display_name) {
    return insert(
        "INSERT INTO subjects (external_id, display_name, organization_id) VALUES ('ext-" +
        std::to_string(++subjects_made) + "', '" + display_name + "', " + std::to_string(org) +
        ")");
  }
  void assign(std::int64_t subject_id) {
    exec("INSERT INTO job_assignments (job_id, subject_id, stamp_value) VALUES (" +
         std::to_string(job_id) + ", " + std::to_string(subject_id) + ", 'S" +
         std::to_string(subject_id) + "')");
  }

  // Writes each photo (a JPEG, or a sidecar for ".xmp") under the photo folder with its
  // ExifTool arguments, in one ExifTool process.
  void write_photos(const std::vector<ExifToolEdit>& edits) {
    std::vector<ExifToolEdit> absolute;
    for (const auto& e : edits) {
      auto path = dir / e.file;
      fs::create_directories(path.parent_path());
      if (path.extension() != ".xmp") write_test_image(path);
      absolute.push_back({path, e.args});
    }
    exiftool_write_each(absolute);
  }
  std::int64_t job_photo(const std::string& relative) {
    return photo(job_id, (dir / relative).string());
  }

  ipc::Json ingest() { return ok("processing_ingest_iptc_persons", {{"jobId", job_id}}); }
  static ipc::Json counts(std::int64_t job, int scanned, int extracted, int resolved,
                          int unresolved) {
    return {{"job_id", job},
            {"photos_scanned", scanned},
            {"names_extracted", extracted},
            {"names_resolved", resolved},
            {"names_unresolved", unresolved}};
  }

  // The stored names of a photo as "name=subject id" ("name=-" when unresolved), in the
  // list command's order.
  Strings names_of(std::int64_t photo_id) {
    Strings out;
    for (const auto& r : ok("processing_photo_iptc_persons", {{"photoId", photo_id}})) {
      out.push_back(r["iptc_name"].get<std::string>() + "=" +
                    (r["resolved_subject_id"].is_null()
                         ? "-"
                         : std::to_string(r["resolved_subject_id"].get<std::int64_t>())));
    }
    return out;
  }
  static std::string as(const std::string& name, std::int64_t subject) {
    return name + "=" + std::to_string(subject);
  }

  TempDir dir;
  std::int64_t org_id = 0, job_id = 0;
  int subjects_made = 0;
};

TEST_F(IptcPersons, ReadsEveryFormOfNameAndResolvesOnlyExactDisplayNames) {
  const auto jane = named_subject(org_id, "Jane Doe");
  const auto jane_elsewhere = named_subject(org_id, "Jane Doe");  // assigned one wins
  const auto bob = named_subject(org_id, "Bob Roe");              // not assigned, still of the org
  named_subject(org_id, "Ann Poe");
  const auto other_org = org("South");
  named_subject(other_org, "Max Moe");  // another organization's subject never resolves
  assign(jane);
  ASSERT_NE(jane, jane_elsewhere);

  write_photos({
      {"list.jpg", {"-XMP-iptcExt:PersonInImage=Jane Doe", "-XMP-iptcExt:PersonInImage=Bob Roe"}},
      {"text.jpg", {"-XMP-iptcExt:PersonInImage=ann poe, Ann  Poe,  , Max Moe"}},
      {"name_only.jpg", {"-XMP-iptcExt:PersonInImageName=Bob Roe"}},
      {"repeat.jpg",
       {"-XMP-iptcExt:PersonInImage=Jane Doe", "-XMP-iptcExt:PersonInImage=Jane Doe"}},
      {"nobody.jpg", {"-XMP-dc:Subject=team"}},
  });
  const auto list = job_photo("list.jpg"), text = job_photo("text.jpg"),
             name_only = job_photo("name_only.jpg"), repeat = job_photo("repeat.jpg"),
             nobody = job_photo("nobody.jpg");

  // 2 + 3 + 1 + 2 names; resolved: Jane, Bob, Bob, Jane, Jane.
  EXPECT_EQ(ingest(), counts(job_id, 5, 8, 5, 3));

  const struct {
    std::int64_t photo;
    Strings names;
  } cases[] = {
      {list, {as("Bob Roe", bob), as("Jane Doe", jane)}},
      // Other case and inner spacing stay unresolved (the order ignores case only).
      {text, {"Ann  Poe=-", "ann poe=-", "Max Moe=-"}},
      {name_only, {as("Bob Roe", bob)}},
      {repeat, {as("Jane Doe", jane)}},  // one row for the name given twice
      {nobody, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(c.photo), c.names) << c.photo;

  const auto rows = ok("processing_photo_iptc_persons", {{"photoId", list}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(keys_of(rows[1]),
            (Strings{"id", "photo_id", "iptc_name", "resolved_subject_id", "resolved_display_name",
                     "resolved_external_id", "created_at"}));
  EXPECT_EQ(rows[1]["photo_id"], list);
  EXPECT_EQ(rows[1]["resolved_display_name"], "Jane Doe");
  EXPECT_EQ(rows[1]["resolved_external_id"], "ext-1");
  EXPECT_FALSE(rows[1]["created_at"].get<std::string>().empty());
  EXPECT_EQ(ok("processing_photo_iptc_persons", {{"photoId", 9999}}), ipc::Json::array());
}

TEST_F(IptcPersons, SameFileNameInTwoFoldersNeverSharesNames) {
  write_photos({{"101CANON/IMG_0001.JPG", {"-XMP-iptcExt:PersonInImage=Jane Doe"}},
                {"102CANON/IMG_0002.JPG", {"-XMP-iptcExt:PersonInImage=Bob Roe"}}});
  const auto here = job_photo("101CANON/IMG_0001.JPG");
  // Gone from the card: ExifTool answers nothing for it, and the same-named photo beside
  // it must not lend it its names.
  const auto gone = job_photo("100CANON/IMG_0001.JPG");
  const auto other = job_photo("102CANON/IMG_0002.JPG");

  EXPECT_EQ(ingest(), counts(job_id, 3, 2, 0, 2));
  EXPECT_EQ(names_of(here), Strings{"Jane Doe=-"});
  EXPECT_EQ(names_of(gone), Strings{});
  EXPECT_EQ(names_of(other), Strings{"Bob Roe=-"});
}

TEST_F(IptcPersons, RawPhotoTakesItsNamesFromItsSidecar) {
  // A raw photo (TIFF bytes under a raw name) whose file names one person and whose
  // sidecar, where other tools write a raw photo's people, names two.
  auto tif = dir / "IMG_7.tif";
  write_test_image(tif);
  exiftool_write(tif, {"-XMP-iptcExt:PersonInImage=In The Raw"});
  fs::rename(tif, dir / "IMG_7.NEF");
  write_photos({{"IMG_7.xmp",
                 {"-XMP-iptcExt:PersonInImage=Jane Doe", "-XMP-iptcExt:PersonInImage=Bob Roe"}}});
  // A raw photo without a sidecar is read from the file itself.
  auto lone = dir / "IMG_8.tif";
  write_test_image(lone);
  exiftool_write(lone, {"-XMP-iptcExt:PersonInImage=Lone Raw"});
  fs::rename(lone, dir / "IMG_8.NEF");
  const auto raw = job_photo("IMG_7.NEF"), plain = job_photo("IMG_8.NEF");

  EXPECT_EQ(ingest(), counts(job_id, 2, 3, 0, 3));
  EXPECT_EQ(names_of(raw), (Strings{"Bob Roe=-", "Jane Doe=-"}));
  EXPECT_EQ(names_of(plain), Strings{"Lone Raw=-"});
}

TEST_F(IptcPersons, PhotosWithNamesAreNotReadAgain) {
  write_photos(
      {{"a.jpg", {"-XMP-iptcExt:PersonInImage=Jane Doe"}}, {"b.jpg", {"-XMP-dc:Subject=x"}}});
  const auto a = job_photo("a.jpg");
  job_photo("b.jpg");
  EXPECT_EQ(ingest(), counts(job_id, 2, 1, 0, 1));

  // A subject added later does not re-resolve a stored name; the photo without names is
  // read again, and gets the one it has been given since.
  const auto jane = named_subject(org_id, "Jane Doe");
  exiftool_write(dir / "b.jpg", {"-XMP-iptcExt:PersonInImage=Jane Doe"});
  EXPECT_EQ(ingest(), counts(job_id, 1, 1, 1, 0));
  EXPECT_EQ(names_of(a), Strings{"Jane Doe=-"});

  // Every photo has names now: nothing is read (the files are gone, so any ExifTool run
  // would fail), for this job and for one that does not exist.
  fs::remove(dir / "a.jpg");
  fs::remove(dir / "b.jpg");
  EXPECT_EQ(ingest(), counts(job_id, 0, 0, 0, 0));
  EXPECT_EQ(ok("processing_ingest_iptc_persons", {{"jobId", 424242}}), counts(424242, 0, 0, 0, 0));

  // The rows go with their photo, and lose only their subject link with the subject.
  const auto b_id = count("SELECT id FROM job_photos WHERE file_path LIKE '%b.jpg'");
  exec("DELETE FROM subjects WHERE id = " + std::to_string(jane));
  EXPECT_EQ(names_of(b_id), Strings{"Jane Doe=-"});
  exec("DELETE FROM job_photos WHERE id = " + std::to_string(a));
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_iptc_persons"), 1);
}

TEST_F(IptcPersons, FailedInsertOrReadStoresNothing) {
  write_photos({{"a.jpg", {"-XMP-iptcExt:PersonInImage=Jane Doe"}},
                {"b.jpg", {"-XMP-iptcExt:PersonInImage=Boom"}}});
  job_photo("a.jpg");
  job_photo("b.jpg");
  exec(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON photo_iptc_persons WHEN NEW.iptc_name = "
      "'Boom' BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  EXPECT_EQ(error("processing_ingest_iptc_persons", {{"jobId", job_id}}), "boom refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_iptc_persons"), 0);  // a.jpg's row rolled back

  exec("DROP TRIGGER refuse_boom");
  EXPECT_EQ(ingest(), counts(job_id, 2, 2, 0, 2));

  // A job whose every photo is missing: ExifTool gives no answer at all.
  const auto lost =
      insert("INSERT INTO jobs (external_id, name, organization_id) VALUES ('J2', 'J2', " +
             std::to_string(org_id) + ")");
  photo(lost, (dir / "missing.jpg").string());
  const auto message = error("processing_ingest_iptc_persons", {{"jobId", lost}});
  EXPECT_EQ(message.rfind("exiftool failed (", 0), 0u) << message;
  EXPECT_NE(message.find("File not found"), std::string::npos) << message;

  EXPECT_EQ(error("processing_ingest_iptc_persons", ipc::Json::object()),
            "invalid args `jobId` for command `processing_ingest_iptc_persons`: command "
            "processing_ingest_iptc_persons missing required key jobId");
}

TEST_F(IptcPersons, HugeJobIsReadInRunsTheArgumentLimitAllows) {
  // Some 3 MB of paths, more than one argument vector may hold: a single ExifTool run
  // would fail to start. Only the last photo exists; the others are long missing paths.
  write_photos({{"real.jpg", {"-XMP-iptcExt:PersonInImage=Jane Doe"}}});
  const std::string long_dir = (dir / std::string(200, 'd') / std::string(200, 'e') /
                                std::string(200, 'f') / std::string(200, 'g'))
                                   .string();
  {
    auto w = db().writer();
    SQLite::Transaction tx(*w);
    SQLite::Statement q(*w, "INSERT INTO job_photos (job_id, file_path) VALUES (?1, ?2)");
    for (int i = 0; i < 3000; ++i) {
      q.reset();
      q.bind(1, job_id);
      q.bind(2, long_dir + "/IMG_" + std::to_string(i) + std::string(150, 'x') + ".JPG");
      q.exec();
    }
    tx.commit();
  }
  const auto real = job_photo("real.jpg");
  EXPECT_EQ(ingest(), counts(job_id, 3001, 1, 0, 1));
  EXPECT_EQ(names_of(real), Strings{"Jane Doe=-"});
}

TEST_F(IptcPersons, WriterIsFreeWhileThePhotosAreRead) {
  write_photos({{"a.jpg", {"-XMP-iptcExt:PersonInImage=Jane Doe"}}});
  job_photo("a.jpg");
  bool writer_free = false;
  // Kept outside the read, so a writer held by mistake fails the test instead of hanging it.
  std::future<void> other;
  auto read = [&](const std::vector<std::string>& paths) {
    // Another thread must get the writer while ExifTool runs: quick commands go on.
    other = std::async(std::launch::async, [this] { auto w = db().writer(); });
    writer_free = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    std::vector<std::vector<std::string>> out;
    for (auto& p : exif::read_person_names(exiftool_program(), paths)) out.push_back(p.names);
    return out;
  };
  const auto result = jobs::ingest_iptc_persons(db(), job_id, read);
  EXPECT_TRUE(writer_free);
  EXPECT_EQ(jobs::to_json(result), counts(job_id, 1, 1, 0, 1));
}

}  // namespace
}  // namespace tessary::testing
