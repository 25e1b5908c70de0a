// Stamping jobs with the real resolver and the real ExifTool into photos the test writes,
// read back with ExifTool and with exiv2 as an independent reader.
#include "jobs/embed_job.h"

#include <fstream>
#include <functional>
#include <future>
#include <set>

#include <fmt/format.h>

#include "catalog/content_hash.h"
#include "core/error.h"
#include "embed/embed_fixture.h"
#include "support/exiftool_fixtures.h"
#include "support/log_capture.h"
#include "support/photo_fixtures.h"

namespace tessary::testing {
namespace {

using ipc::Json;

// Reads the file in binary mode so the byte-for-byte comparisons below notice any rewrite, even
// one that changes only line endings or trailing bytes.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// exiv2's value of `key` in `file`, without the "charset=…" it puts before a comment.
std::string exiv2_text(const fs::path& file, const std::string& key) {
  // -K limits the listing to the one key and -Pv prints only its value. The exit code is not
  // checked, so a failing exiv2 shows up in the caller's comparison as an empty or mismatching
  // string.
  auto r = platform::run_process({"exiv2", "-q", "-K", key, "-Pv", "print", file.string()}, {}, {},
                                 std::chrono::seconds(60));
  std::string out = r.out;
  // Only one trailing newline is removed, the same way the fixture's exiftool_tag trims its
  // output, so the two readers can be compared against the same expected text.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  // The first matching prefix is removed and the rest is returned. For example, "charset=Ascii Job
  // J1" becomes "Job J1". A value with neither prefix is returned as exiv2 printed it.
  for (std::string prefix : {"charset=Ascii ", "charset=Unicode "}) {
    if (out.starts_with(prefix)) return out.substr(prefix.size());
  }
  return out;
}

// Lists come back joined by ", ", so two subjects read as "Ann Lee, Bo Ray".
std::string people(const fs::path& file) {
  return EmbedFixture::exiftool_tag(exiftool_program(), file, "XMP-iptcExt:PersonInImage");
}

// Collects the keys in the order the record holds them, so comparing against kProgressKeys checks
// the field order as well as the names.
std::vector<std::string> keys_of(const nlohmann::ordered_json& record) {
  std::vector<std::string> out;
  for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
  return out;
}

// error_message is expected as a key even when it is null; a missing key would fail the order
// check above.
const std::vector<std::string> kProgressKeys{"job_id",       "total",          "completed",
                                             "current_path", "current_status", "error_message"};

// Adds catalog look-ups to the fixture, so tests can compare an asset's hash and people before and
// after a stamp.
class EmbedJob : public EmbedFixture {
 protected:
  // The catalog's content hash and people of the asset behind `file`.
  struct CatalogEntry {
    std::string hash;
    // Null in the catalog becomes nullopt; otherwise it holds JSON text such as ["Ann Lee","Bo
    // Ray"].
    std::optional<std::string> people;
  };
  // Rebuilds each instance's absolute path from its volume's mount path and relative path, then
  // matches it to `file`. The root mount is special-cased so "/" and "x" give "/x" rather than
  // "//x". If nothing matches, it records a failure and returns an empty entry, and the test
  // continues.
  CatalogEntry cataloged(const fs::path& file) {
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "SELECT a.content_hash, a.people FROM cat_file_instances i JOIN "
                        "cat_volumes v ON v.id = i.volume_id JOIN cat_assets a ON a.id = "
                        "i.asset_id WHERE (CASE WHEN v.mount_path = '/' THEN '/' || i.rel_path "
                        "ELSE v.mount_path || '/' || i.rel_path END) = ?1");
    q.bind(1, file.string());
    if (!q.executeStep()) {
      ADD_FAILURE() << file << " is not cataloged";
      return {};
    }
    return {q.getColumn(0).getString(),
            q.getColumn(1).isNull() ? std::nullopt
                                    : std::optional<std::string>(q.getColumn(1).getString())};
  }
  // The ASSERTs here end only this helper, not the calling test. Requiring no hash errors means
  // the later hash comparisons start from a fully hashed catalog.
  void catalog(const fs::path& root) {
    auto r = call("catalog_ingest", {{"root", root.string()}});
    ASSERT_TRUE(r.ok) << r.value;
    ASSERT_EQ(r.value["hash_errors"], Json::array()) << r.value;
  }
};

TEST_F(EmbedJob, StampsEveryTaggedPhotoOnceInPathOrder) {
  // The raw file's tags go to its sidecar c.xmp. The reads below find the people there while the
  // raw file's bytes stay the same.
  const fs::path a = dir_ / "a.jpg", b = dir_ / "b.png", raw = dir_ / "c.CR3",
                 sidecar = dir_ / "c.xmp", untagged = dir_ / "d.jpg";
  write_test_image(a);
  write_test_image(b);
  write_test_image(dir_ / "raw.jpg", 20, 12);  // raw stand-in: a JPEG under a raw name
  fs::rename(dir_ / "raw.jpg", raw);
  // The sidecar is seeded with a rating so the test can check that stamping keeps tags it did not
  // set.
  exiftool_write(sidecar, {"-XMP-xmp:Rating=3"});
  write_test_image(untagged);
  const std::string raw_bytes = read_file(raw), untagged_bytes = read_file(untagged);

  const auto job_id = job("J1");
  // Scanned out of path order: the job still goes a, b, c.
  const auto ids = scan(job_id, {untagged, raw, b, a});
  // scan returns ids in the order the files were given, so the ids map to d, c, b, a in that
  // order.
  const std::int64_t d_id = ids[0], c_id = ids[1], b_id = ids[2], a_id = ids[3];
  const auto ann = subject("Ann Lee"), bo = subject("Bo Ray"), cy = subject("Cy Dee");
  tag(a_id, {bo, ann});  // two subjects: still one photo, written once
  tag(b_id, {cy});
  tag(c_id, {ann});
  // The whole row of the untagged photo is captured, so the later comparison covers every column,
  // not only the status.
  const std::string untagged_row = raw_row(d_id);

  // total counts only tagged photos: 3 of the 4 scanned.
  EXPECT_EQ(embed(job_id).dump(), R"({"total":3,"embedded":3,"errored":0,"skipped":0})");

  auto events = progress();
  ASSERT_EQ(events.size(), 3u);
  // Events follow path order a.jpg, b.png, c.CR3. The raw file's event names the raw file itself,
  // not its sidecar.
  const std::vector<fs::path> order{a, b, raw};
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    EXPECT_EQ(keys_of(e), kProgressKeys);
    EXPECT_EQ(e["job_id"], job_id);
    EXPECT_EQ(e["total"], 3);
    // completed counts up from 1 within the run, reaching total on the last photo.
    EXPECT_EQ(e["completed"], i + 1);
    EXPECT_EQ(e["current_path"], order[i].string());
    EXPECT_EQ(e["current_status"], "embedded");
    EXPECT_TRUE(e["error_message"].is_null());
  }

  // Each row records what was written; the document is compact, "kind" first.
  struct Stamped {
    std::int64_t id;
    std::string document;
  } stamped[] = {
      // A single target gets each subject's rendering, joined.
      {a_id, R"({"PersonInImage":{"kind":"multi","values":["Ann Lee","Bo Ray"]},)"
             R"("UserComment":{"kind":"single","value":"Job J1; Job J1"}})"},
      {b_id, R"({"PersonInImage":{"kind":"multi","values":["Cy Dee"]},)"
             R"("UserComment":{"kind":"single","value":"Job J1"}})"},
      {c_id, R"({"PersonInImage":{"kind":"multi","values":["Ann Lee"]},)"
             R"("UserComment":{"kind":"single","value":"Job J1"}})"},
  };
  // Photo a was tagged Bo before Ann, yet its list reads Ann then Bo, so the expected order is not
  // the order passed to tag. Its UserComment template has no person field, so both subjects render
  // "Job J1", joined by the set's "; ".
  for (const auto& s : stamped) {
    auto r = row(s.id);
    EXPECT_EQ(r.status, "embedded") << s.id;
    EXPECT_EQ(r.error_message, std::nullopt) << s.id;
    EXPECT_EQ(r.stamped_values, s.document) << s.id;
  }

  // The files say the same to ExifTool and to exiv2; the raw photo through its sidecar,
  // which keeps what it held.
  struct Read {
    fs::path file;
    std::string people;
  } reads[] = {{a, "Ann Lee, Bo Ray"}, {b, "Cy Dee"}, {sidecar, "Ann Lee"}};
  // Each file is checked through two independent readers, so a value only one of them accepts
  // would fail here.
  for (const auto& r : reads) {
    EXPECT_EQ(people(r.file), r.people) << r.file;
    EXPECT_EQ(exiv2_text(r.file, "Xmp.iptcExt.PersonInImage"), r.people) << r.file;
  }
  EXPECT_EQ(exiv2_text(a, "Exif.Photo.UserComment"), "Job J1; Job J1");
  // The rating written before the job survives in the sidecar next to the new people list.
  EXPECT_EQ(exiftool_tag(exiftool_program(), sidecar, "XMP-xmp:Rating"), "3");
  EXPECT_EQ(read_file(raw), raw_bytes);

  // The photo without subjects is neither written nor touched.
  EXPECT_EQ(read_file(untagged), untagged_bytes);
  EXPECT_EQ(raw_row(d_id), untagged_row);
}

// Each photo's failure is recorded with its whole message; the job goes on, and a later
// run turns a mended photo 'embedded' again (and a broken one back to 'error').
TEST_F(EmbedJob, FailedPhotosAreRecordedAndTheJobGoesOn) {
  // Three files give three outcomes: an unsupported extension, a good photo, and a path with no
  // file yet.
  const fs::path movie = dir_ / "a.mov", good = dir_ / "b.jpg", missing = dir_ / "c.jpg";
  write_test_image(good);
  std::ofstream(movie) << "not a photo";
  const auto job_id = job("J2");
  const auto ann = subject("Ann Lee");
  // photo() inserts rows directly, skipping the scan, so the missing file still gets a row and is
  // tagged like the rest.
  const std::int64_t movie_id = photo(job_id, movie), good_id = photo(job_id, good),
                     missing_id = photo(job_id, missing);
  for (auto id : {movie_id, good_id, missing_id}) tag(id, {ann});

  // The movie's full message is known. The missing file's is matched only by prefix, since
  // ExifTool's own text follows it.
  const std::string unsupported = "exiftool failed for " + movie.string() +
                                  ": unsupported file extension for " + movie.string();
  const std::string not_found = "exiftool failed for " + missing.string();

  struct Expect {
    std::int64_t id;
    std::string status;
    std::string message_start;  // "" for no message
  };
  struct Run {
    std::string name;
    // `before` changes the files between runs. All runs share one job and its rows, so each run
    // starts from the previous run's state.
    std::function<void()> before;
    std::string summary;
    std::vector<Expect> rows;
  } runs[] = {
      {"first run",
       [] {},
       R"({"total":3,"embedded":1,"errored":2,"skipped":0})",
       {{movie_id, "error", unsupported},
        {good_id, "embedded", ""},
        {missing_id, "error", not_found}}},
      {"the missing file appears",
       [&] { write_test_image(missing); },
       R"({"total":3,"embedded":2,"errored":1,"skipped":0})",
       {{movie_id, "error", unsupported}, {good_id, "embedded", ""}, {missing_id, "embedded", ""}}},
      {"an embedded file goes away",
       [&] { fs::remove(good); },
       R"({"total":3,"embedded":1,"errored":2,"skipped":0})",
       {{movie_id, "error", unsupported},
        {good_id, "error", "exiftool failed for " + good.string()},
        {missing_id, "embedded", ""}}},
  };
  // Events accumulate across runs, so this run's three events sit at indices seen to seen+2.
  std::size_t seen = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    run.before();
    EXPECT_EQ(embed(job_id).dump(), run.summary);
    auto events = progress();
    // Each run sends one event per tagged photo, whether it succeeded or failed.
    ASSERT_EQ(events.size(), seen + 3);
    // Rows are listed in path order a.mov, b.jpg, c.jpg, which is also the event order.
    for (std::size_t i = 0; i < run.rows.size(); ++i) {
      const auto& want = run.rows[i];
      const auto& e = events[seen + i];
      auto r = row(want.id);
      EXPECT_EQ(r.status, want.status) << want.id;
      EXPECT_EQ(e["current_status"], want.status) << want.id;
      // completed restarts at 1 on each run rather than continuing from the previous one.
      EXPECT_EQ(e["completed"], i + 1);
      if (want.message_start.empty()) {
        EXPECT_EQ(r.error_message, std::nullopt) << want.id;
        EXPECT_TRUE(e["error_message"].is_null()) << want.id;
        // A success leaves the stamped document. In the third run, b.jpg's document from earlier
        // runs is gone once it errors, as the branch below requires.
        EXPECT_TRUE(r.stamped_values.has_value()) << want.id;
      } else {
        ASSERT_TRUE(r.error_message.has_value()) << want.id;
        EXPECT_TRUE(r.error_message->starts_with(want.message_start)) << *r.error_message;
        EXPECT_EQ(e["error_message"], *r.error_message);
        EXPECT_EQ(r.stamped_values, std::nullopt) << want.id;
      }
    }
    seen = events.size();
  }
  // The file created before run two really received the stamp, not just an 'embedded' status.
  EXPECT_EQ(people(missing), "Ann Lee");
}

TEST_F(EmbedJob, NothingToStampAnswersZerosAndSendsNoEvent) {
  // Covers three ways to have nothing to stamp: a job with no photos, a job whose photos have no
  // subjects, and an id with no job.
  const auto empty_job = job("empty");
  const auto untagged_job = job("untagged");
  write_test_image(dir_ / "a.jpg");
  const auto never = photo(untagged_job, dir_ / "a.jpg");
  const auto cleared = photo(untagged_job, dir_ / "b.jpg");
  tag(cleared, {subject("Ann Lee")});
  tag(cleared, {});  // its subjects taken away again
  // Both rows and the file's bytes are captured so the zero-result runs can be shown to write
  // nothing.
  const std::string never_row = raw_row(never), cleared_row = raw_row(cleared);
  const std::string a_bytes = read_file(dir_ / "a.jpg");

  struct Case {
    std::string name;
    std::int64_t job_id;
  } cases[] = {{"no photos", empty_job}, {"no subjects", untagged_job}, {"no such job", 9999}};
  for (const auto& c : cases) {
    // Even the unknown job id answers zeros rather than an error.
    EXPECT_EQ(embed(c.job_id).dump(), R"({"total":0,"embedded":0,"errored":0,"skipped":0})")
        << c.name;
  }
  // Not one event across all three calls, not even a final one.
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(raw_row(never), never_row);
  EXPECT_EQ(raw_row(cleared), cleared_row);
  EXPECT_EQ(read_file(dir_ / "a.jpg"), a_bytes);
}

TEST_F(EmbedJob, WrittenFilesAreRefreshedInTheCatalog) {
  const fs::path root = dir_ / "shoot";
  fs::create_directories(root);
  const fs::path a = root / "a.jpg", b = root / "b.jpg";
  write_test_image(a, 20, 16);
  write_test_image(b, 24, 16);
  catalog(root);
  // The hashes are taken after ingest and before the job, so any change below comes from stamping.
  const CatalogEntry a_before = cataloged(a), b_before = cataloged(b);

  const auto job_id = job("J3");
  const auto ids = scan(job_id, {a, b});
  // Only the first photo is tagged, so b is scanned but neither written nor refreshed.
  tag(ids[0], {subject("Bo Ray"), subject("Ann Lee")});
  EXPECT_EQ(embed(job_id).dump(), R"({"total":1,"embedded":1,"errored":0,"skipped":0})");

  const CatalogEntry a_after = cataloged(a);
  EXPECT_NE(a_after.hash, a_before.hash);
  EXPECT_EQ(a_after.hash, catalog::hash_file_sha256(a.string()));
  // The catalog's people list holds both names in the order shown, not the order passed to tag.
  EXPECT_EQ(a_after.people, R"(["Ann Lee","Bo Ray"])");
  EXPECT_EQ(cataloged(b).hash, b_before.hash);  // not written, not refreshed
}

// Recording 'embedded' fails for the second photo: the job ends with the database's text,
// and the files written up to then, that one included, are refreshed in the catalog.
TEST_F(EmbedJob, FailedRecordEndsTheJobAfterRefreshingWhatWasWritten) {
  const fs::path root = dir_ / "shoot";
  fs::create_directories(root);
  const fs::path a = root / "a.jpg", b = root / "b.jpg", c = root / "c.jpg";
  write_test_image(a, 20, 16);
  write_test_image(b, 24, 16);
  write_test_image(c, 28, 16);
  catalog(root);
  const CatalogEntry a_before = cataloged(a), b_before = cataloged(b), c_before = cataloged(c);
  const std::string c_bytes = read_file(c);

  const auto job_id = job("J4");
  const auto ids = scan(job_id, {a, b, c});
  const auto ann = subject("Ann Lee");
  for (auto id : ids) tag(id, {ann});
  const std::string b_row = raw_row(ids[1]), c_row = raw_row(ids[2]);
  // The trigger aborts only the update that marks b 'embedded'. By then ExifTool has already
  // written b, which is why b's catalog entry is expected to change.
  exec(
      "CREATE TRIGGER refuse_b BEFORE UPDATE ON job_photos WHEN NEW.status = 'embedded' AND "
      "NEW.file_path LIKE '%/b.jpg' BEGIN SELECT RAISE(ABORT, 'b.jpg is locked'); END");

  // The command fails with the trigger's own message, passed through unchanged.
  EXPECT_EQ(error("processing_embed_job", {{"jobId", job_id}}), "b.jpg is locked");

  EXPECT_EQ(row(ids[0]).status, "embedded");
  EXPECT_EQ(raw_row(ids[1]), b_row);
  EXPECT_EQ(raw_row(ids[2]), c_row);
  auto events = progress();
  // a's event is sent, b's update fails before its event, and c is never reached.
  ASSERT_EQ(events.size(), 1u);  // none for the photo whose record failed
  EXPECT_EQ(events[0]["current_path"], a.string());

  // Both a and b are refreshed: a was recorded, and b's file was written even though its record
  // failed.
  for (const auto& [file, before] :
       std::vector<std::pair<fs::path, CatalogEntry>>{{a, a_before}, {b, b_before}}) {
    const CatalogEntry after = cataloged(file);
    EXPECT_NE(after.hash, before.hash) << file;
    EXPECT_EQ(after.hash, catalog::hash_file_sha256(file.string())) << file;
    EXPECT_EQ(after.people, R"(["Ann Lee"])") << file;
  }
  EXPECT_EQ(cataloged(c).hash, c_before.hash);
  EXPECT_EQ(read_file(c), c_bytes);  // the job stopped before it
}

// Two runs of one job at once both finish (neither waits on the other's lock for ever), and
// each file ends up written whole, once.
TEST_F(EmbedJob, TwoRunsOfOneJobAtOnceBothFinish) {
  const auto job_id = job("J7");
  const auto ann = subject("Ann Lee"), bo = subject("Bo Ray");
  std::vector<fs::path> files;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    files.push_back(dir_ / name);
    write_test_image(files.back());
  }
  for (auto id : scan(job_id, files)) tag(id, {ann, bo});

  // call returns the result instead of asserting, so it can run off the test's thread.
  auto run = [&] { return call("processing_embed_job", {{"jobId", job_id}}); };
  // std::launch::async forces each run onto its own thread, so the two overlap.
  auto first = std::async(std::launch::async, run), second = std::async(std::launch::async, run);
  for (auto* answer : {&first, &second}) {
    auto r = answer->get();
    EXPECT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value.dump(), R"({"total":3,"embedded":3,"errored":0,"skipped":0})");
  }
  std::multiset<std::int64_t> completed;
  for (const auto& e : progress()) completed.insert(e["completed"].get<std::int64_t>());
  // Each run reports its own 1, 2, 3, so every value appears exactly twice.
  EXPECT_EQ(completed, (std::multiset<std::int64_t>{1, 1, 2, 2, 3, 3}));
  // Each name appears once per file, so the second write did not append to what the first one
  // stored.
  for (const auto& f : files) EXPECT_EQ(people(f), "Ann Lee, Bo Ray") << f;
}

// Paths that are not UTF-8 reach the events and the recorded messages with U+FFFD in
// place of the bad bytes.
TEST_F(EmbedJob, PathsThatAreNotUtf8) {
  const auto job_id = job("J8");
  const auto ann = subject("Ann Lee");
  // The names contain a byte that is not valid UTF-8. The files are written and read under these
  // exact names.
  const fs::path photo_file = dir_ / "a\xff.jpg", movie = dir_ / "b\xff.mov";
  write_test_image(photo_file);
  std::ofstream(movie) << "not a photo";
  const auto photo_id = photo(job_id, photo_file), movie_id = photo(job_id, movie);
  tag(photo_id, {ann});
  tag(movie_id, {ann});

  EXPECT_EQ(embed(job_id).dump(), R"({"total":2,"embedded":1,"errored":1,"skipped":0})");
  // This is the expected display form only; the files on disk keep their real names.
  const std::string shown_photo = (dir_ / "a\uFFFD.jpg").string(),
                    shown_movie = (dir_ / "b\uFFFD.mov").string();
  auto events = progress();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["current_path"], shown_photo);
  EXPECT_EQ(events[1]["current_path"], shown_movie);
  const std::string message =
      "exiftool failed for " + shown_movie + ": unsupported file extension for " + shown_movie;
  EXPECT_EQ(events[1]["error_message"], message);
  EXPECT_EQ(row(movie_id).error_message, message);
  EXPECT_EQ(row(photo_id).status, "embedded");
  // ExifTool finds the stamp under the real name, so only the displayed text was changed.
  EXPECT_EQ(people(photo_file), "Ann Lee");
}

// Reuses the job fixture, because the tests below first need a cataloged, stamped or tagged photo.
class EmbedOnConfirm : public EmbedJob {};

TEST_F(EmbedOnConfirm, RewritesTheFileAndLeavesTheRowAlone) {
  const fs::path root = dir_ / "shoot";
  fs::create_directories(root);
  const fs::path a = root / "a.jpg";
  write_test_image(a);
  catalog(root);
  const auto job_id = job("J5");
  const auto id = scan(job_id, {a})[0];
  const auto ann = subject("Ann Lee"), bo = subject("Bo Ray");
  tag(id, {ann});
  // The summary is ignored; only the resulting status matters before the confirm.
  embed(job_id);
  ASSERT_EQ(row(id).status, "embedded");
  const std::string hash_before = cataloged(a).hash;

  // Review confirms a second face as Bo: the review stores the subject, then stamps.
  exec("INSERT INTO photo_subjects (photo_id, subject_id, source) VALUES (" + std::to_string(id) +
       ", " + std::to_string(bo) + ", 'manual')");
  const auto face = detection(id, bo);
  const std::string row_before = raw_row(id);
  // Captures the processing log target, where embed_on_confirm reports failures. Silence is
  // expected on success.
  LogCapture log(jobs::kProcessingLogTarget);

  jobs::embed_on_confirm(db(), app(), face);

  EXPECT_EQ(people(a), "Ann Lee, Bo Ray");
  // The row, including its stamped document, is unchanged even though the file and catalog
  // changed.
  EXPECT_EQ(raw_row(id), row_before);
  EXPECT_NE(cataloged(a).hash, hash_before);
  EXPECT_EQ(cataloged(a).hash, catalog::hash_file_sha256(a.string()));
  EXPECT_EQ(cataloged(a).people, R"(["Ann Lee","Bo Ray"])");
  EXPECT_EQ(log.text(), "");
  // The single event is the one from the earlier embed; confirming sends none.
  EXPECT_EQ(progress().size(), 1u);  // the job's own event only
}

TEST_F(EmbedOnConfirm, FailuresAreOnlyLoggedAndTheRowStays) {
  const auto job_id = job("J6");
  const auto ann = subject("Ann Lee");
  const fs::path movie = dir_ / "a.mov", plain = dir_ / "b.jpg";
  std::ofstream(movie) << "not a photo";
  write_test_image(plain);
  const auto movie_id = photo(job_id, movie);
  tag(movie_id, {ann});
  // A photo in the job with no subjects, used for the second case.
  const auto plain_id = photo(job_id, plain);  // no subjects

  struct Case {
    std::string name;
    std::int64_t detection;
    std::int64_t photo;
    std::string log;
  } cases[] = {
      {"no such detection", 424242, movie_id, ""},
      {"photo without subjects", detection(plain_id, ann), plain_id,
       fmt::format("warning embed-on-confirm failed for photo {0}: photo {0} has no assigned "
                   "subjects — nothing to embed\n",
                   plain_id)},
      {"unsupported file", detection(movie_id, ann), movie_id,
       fmt::format("warning embed-on-confirm failed for photo {}: exiftool failed for {}: "
                   "unsupported file extension for {}\n",
                   movie_id, movie.string(), movie.string())},
  };
  const std::string plain_bytes = read_file(plain);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case captures its photo's row first, so the check below proves the call changed no
    // column.
    const std::string before = raw_row(c.photo);
    LogCapture log(jobs::kProcessingLogTarget);
    jobs::embed_on_confirm(db(), app(), c.detection);
    EXPECT_EQ(log.text(), c.log);
    EXPECT_EQ(raw_row(c.photo), before);
  }
  // The subjectless photo's file was never written.
  EXPECT_EQ(read_file(plain), plain_bytes);

  // Called by mistake with the writer held, it says so and returns instead of hanging.
  {
    LogCapture log(jobs::kProcessingLogTarget);
    // The writer stays held until the end of this block, while embed_on_confirm runs.
    auto w = db().writer();
    jobs::embed_on_confirm(db(), app(), cases[1].detection);
    // Only the start of the warning is checked, since the rest of the text is not fixed by this
    // test.
    EXPECT_NE(log.text().find("warning embed-on-confirm for detection"), std::string::npos)
        << log.text();
  }
}

// The version is the -ver output with trailing blanks trimmed.
TEST(ExifToolVersion, IsWhatTheProgramPrintsWithoutTheLineBreak) {
  auto direct = platform::run_process({exiftool_program().string(), "-ver"}, {}, {},
                                      std::chrono::seconds(60));
  ASSERT_EQ(direct.exit_code, 0);
  ASSERT_TRUE(direct.out.ends_with("\n"));
  // find_last_not_of gives the last kept index. For "12.57\n" that is 4, and substr(0, 5) keeps
  // "12.57". For all-blank output it gives npos, and npos+1 wraps to 0, which leaves the empty
  // string refused by the next line.
  const std::string expected = direct.out.substr(0, direct.out.find_last_not_of(" \r\n") + 1);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(jobs::exiftool_version(exiftool_program()), expected);
}

TEST_F(EmbedJob, VersionCommandAnswersTheInstalledVersion) {
  auto direct = platform::run_process({exiftool_program().string(), "-ver"}, {}, {},
                                      std::chrono::seconds(60));
  auto answer = ok("processing_exiftool_version");
  ASSERT_TRUE(answer.is_string());
  EXPECT_EQ(answer.get<std::string>() + "\n", direct.out);
}

TEST(ExifToolVersion, ProgramFailuresAndOddOutput) {
  TempDir dir;
  // Writes a shell script and sets its permissions to exactly owner rwx, so it can be run as the
  // program.
  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  };
  // Covers a missing program, a nonzero exit despite printing a version, death by signal, and
  // output with blanks around it and an invalid byte that should come back as the replacement
  // character.
  struct Case {
    std::string name;
    fs::path program;
    std::string answer;  // the version, or the error's outermost message
  } cases[] = {
      {"missing program", dir / "none", "running " + (dir / "none").string()},
      {"failing program", script("fails", "echo 12.57; exit 2"), "exiftool -ver failed"},
      {"killed program", script("killed", "kill -9 $$"), "exiftool -ver failed"},
      {"blank around, bad byte inside", script("odd", R"(printf '\n  12.57\377\t\n')"),
       "12.57\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string answer;
    // `answer` takes either the version or the caught error's message, so one comparison covers
    // both outcomes.
    try {
      answer = jobs::exiftool_version(c.program);
    } catch (const Error& e) {
      answer = e.what();
    }
    EXPECT_EQ(answer, c.answer) << c.name;
  }
}

}  // namespace
}  // namespace tessary::testing
