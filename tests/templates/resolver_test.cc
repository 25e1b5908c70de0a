// Stamping job photos on a real migrated database with the real ExifTool, into images the
// test writes, read back with exiv2 as an independent reader.
#include "templates/resolver.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/error.h"
#include "exif/runner.h"
#include "support/exiftool_fixtures.h"
#include "support/log_capture.h"
#include "support/photo_fixtures.h"
#include "support/temp_dir.h"
#include "templates/templates_fixture.h"

namespace tessary::templates {
namespace {

namespace fs = std::filesystem;
using testing::exiftool_program;
using testing::exiftool_write;
using testing::TempDir;
using testing::write_test_image;

// Reads the whole file as raw bytes; the tests compare this before and after a failed stamp to
// show the file on disk was left untouched.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// exiv2's values of `key` in `file`, one line each, without the "charset=…" of a comment
// or the "lang=\"x-default\"" of a language alternative that exiv2 puts before the text.
std::string exiv2_text(const fs::path& file, const std::string& key) {
  // -K asks for exactly `key` and -Pv prints only its values. A list key comes back one value per
  // line, as the Keywords expectations show; only one trailing newline is removed. The 60 second
  // limit keeps a stuck exiv2 from hanging the run.
  auto r = platform::run_process({"exiv2", "-q", "-K", key, "-Pv", "print", file.string()}, {}, {},
                                 std::chrono::seconds(60));
  std::string out = r.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  // Only the start of the whole output is checked, so just the first value loses its prefix; the
  // first matching prefix wins.
  for (std::string prefix : {"charset=Ascii ", "charset=Unicode ", "lang=\"x-default\" "}) {
    if (out.starts_with(prefix)) return out.substr(prefix.size());
  }
  return out;
}

// One template entry as the job stores it. `enabled` defaults to true, so cases spell out `false`
// only for disabled fields.
struct Field {
  std::string target;
  std::string text;
  bool enabled = true;
};

// Builds the version 1 stamp_templates JSON that photo() stores on the job. Fields keep the order
// given, so a target listed twice appears twice in the set.
std::string set_json(const std::string& joiner, const std::vector<Field>& fields) {
  ipc::Json set{{"version", 1}, {"joiner", joiner}, {"fields", ipc::Json::array()}};
  for (const auto& f : fields) {
    set["fields"].push_back({{"target", f.target}, {"template", f.text}, {"enabled", f.enabled}});
  }
  return set.dump();
}

// Any member left as nullopt is bound as NULL by exec_bound, so that token has nothing to render
// for this subject.
struct Subject {
  std::string name;
  std::optional<std::string> team = std::nullopt;
  std::optional<std::string> event_id = std::nullopt;  // the job assignment's stamp value
  std::optional<std::string> notes = std::nullopt;
};

class ResolverTest : public testing::TemplatesFixture {
 protected:
  // Clears any run hook a test installed (run counters, writer grabs), so it cannot fire during
  // the next test's ExifTool runs.
  void TearDown() override { exif::detail::set_run_hook({}); }

  // A job of its own with `set` as its templates, holding one photo at `file` tagged with
  // `subjects`. Returns the photo id.
  std::int64_t photo(const fs::path& file, const std::vector<Subject>& subjects,
                     const std::string& set,
                     const std::optional<std::string>& shoot_date = std::nullopt) {
    // The organization and its "Varsity" category are made on first use and shared by every later
    // job of the test. Each call still adds a new job, so every photo has its own template set.
    if (!org_) {
      org_ = add_org();
      category_ = insert("INSERT INTO categories (organization_id, name) VALUES (" +
                             std::to_string(org_) + ", ?1)",
                         "Varsity");
    }
    // job_ is overwritten here, so tag() and any SQL a test runs afterwards on job_ aim at this
    // newest job.
    job_ = add_job(org_, set);
    exec_bound("UPDATE jobs SET shoot_date = ?1 WHERE id = " + std::to_string(job_), shoot_date);
    auto id = insert(
        "INSERT INTO job_photos (job_id, file_path) VALUES (" + std::to_string(job_) + ", ?1)",
        file.string());
    tag(id, subjects);
    return id;
  }

  // Adds `subjects` to the photo (new subject rows, with their assignments in its job).
  void tag(std::int64_t photo_id, const std::vector<Subject>& subjects) {
    for (const auto& s : subjects) {
      // external_id is 'S' plus a counter that only grows over the fixture's life, so the nth
      // subject added is S<n>. WritesWhatTheTemplatesResolveTo relies on this to predict
      // {person_id}.
      auto subject = insert(
          "INSERT INTO subjects (external_id, display_name, organization_id, category_id) "
          "VALUES ('S" +
              std::to_string(++subjects_) + "', ?1, " + std::to_string(org_) + ", " +
              std::to_string(category_) + ")",
          s.name);
      exec_bound("UPDATE subjects SET team_or_group = ?1 WHERE id = " + std::to_string(subject),
                 s.team);
      exec_bound("UPDATE subjects SET notes = ?1 WHERE id = " + std::to_string(subject), s.notes);
      // An assignment row is added only when an event id is given; other subjects have no stamp
      // value, so their {event_id} renders empty.
      if (s.event_id) {
        insert("INSERT INTO job_assignments (job_id, subject_id, stamp_value) VALUES (" +
                   std::to_string(job_) + ", " + std::to_string(subject) + ", ?1)",
               s.event_id);
      }
      exec("INSERT INTO photo_subjects (photo_id, subject_id, source) VALUES (" +
           std::to_string(photo_id) + ", " + std::to_string(subject) + ", 'face')");
    }
  }

  // Binds `text` as ?1 of `sql` and holds the writer connection only while the statement runs.
  void exec_bound(const std::string& sql, const std::optional<std::string>& text) {
    auto w = db().writer();
    SQLite::Statement q(*w, sql);
    db::bind_opt(q, 1, text);
    q.exec();
  }

  // Runs the real resolver and the real ExifTool program on the photo, returning the record of
  // what was written.
  StampedValues stamp(std::int64_t photo_id) {
    return resolve_and_write_photo(db(), exiftool_program(), photo_id);
  }

  // The error chain of stamping `photo_id`.
  std::vector<std::string> failure(std::int64_t photo_id,
                                   const fs::path& program = exiftool_program()) {
    // If the call does not throw, the test is marked failed and an empty chain is returned, so any
    // expected chain also fails to match.
    try {
      resolve_and_write_photo(db(), program, photo_id);
    } catch (const Error& e) {
      return e.chain();
    }
    ADD_FAILURE() << "photo " << photo_id << " was stamped";
    return {};
  }

  TempDir dir_;
  // org_ of 0 means no organization has been made yet; subjects_ numbers the external ids handed
  // out by tag().
  std::int64_t org_ = 0, category_ = 0, job_ = 0;
  int subjects_ = 0;
};

TEST(TemplateRendering, TokensLiteralsDatesAndFileNames) {
  // std::less<> lets render_template look names up without building a std::string for each one.
  const std::map<std::string, std::string, std::less<>> tokens{
      {"person_name", "Ann"}, {"team", ""}, {"notes", "{person_name}"}};
  struct Case {
    std::string text, rendered;
  } cases[] = {
      {"{person_name}", "Ann"},
      {"Team {team}", "Team "},
      {"{team}", ""},
      {"{unknown_token}{custom:thing}", ""},
      {"{Person_Name} {} { {person name}", "{Person_Name} {} { {person name}"},
      {"{{person_name}}", "{Ann}"},
      {"a – é {person_name", "a – é {person_name"},
      {"{notes}", "{person_name}"},  // a value is never scanned again
      {"}{person_name}{", "}Ann{"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_template(c.text, tokens), c.rendered) << c.text;

  struct Date {
    std::string stored, shown;
  } dates[] = {
      {"2024-03-05", "03/05/2024"}, {"2024-03-05T10:30:00", "03/05/2024"}, {"2024-3-5", "3/5/2024"},
      {"2024/03/05", "2024/03/05"}, {"March 5, 2024", "March 5, 2024"},    {"", ""},
      {"2024-03", "2024-03"},       {"2024-03-05-01", "2024-03-05-01"}};
  for (const auto& d : dates) EXPECT_EQ(format_shoot_date(d.stored), d.shown) << d.stored;

  struct Name {
    std::string name, stem;
  } names[] = {{"IMG_0001.CR3", "IMG_0001"}, {"archive.tar.gz", "archive.tar"},
               {".hidden", ".hidden"},       {"README", "README"},
               {"trailing.", "trailing"},    {"", ""}};
  for (const auto& n : names) EXPECT_EQ(filename_without_extension(n.name), n.stem) << n.name;
}

TEST(StampedValuesJson, CompactWithKindFirst) {
  // A StampedValue is built here as {multi, value, values}. The JSON orders targets by name, puts
  // "kind" first and writes "values" for a list or "value" for a single target.
  StampedValues v{{"Keywords", {true, "", {"a", "é"}}}, {"UserComment", {false, "x; y", {}}}};
  EXPECT_EQ(stamped_values_to_json(v), R"({"Keywords":{"kind":"multi","values":["a","é"]},)"
                                       R"("UserComment":{"kind":"single","value":"x; y"}})");
}

// The resolver's cases on a JPEG: what is written, read back with exiv2, and the record.
TEST_F(ResolverTest, WritesWhatTheTemplatesResolveTo) {
  struct Read {
    std::string key, text;
  };
  struct Case {
    std::string name;
    std::vector<Subject> subjects;
    std::string joiner;
    std::vector<Field> fields;
    std::optional<std::string> shoot_date;
    // The record JSON the resolver should return; "S{id}" in it, and in the reads, stands for the
    // last subject's external id and is filled in below.
    std::string stamped;
    std::vector<Read> reads;
  } cases[] = {
      {"subjects in name order, empty renderings dropped",
       {{"bob"}, {"Alice", std::nullopt, "E-17"}},
       "; ",
       {{"PersonInImage", "{person_name}"}, {"UserComment", "{event_id}"}},
       std::nullopt,
       R"({"PersonInImage":{"kind":"multi","values":["Alice","bob"]},)"
       R"("UserComment":{"kind":"single","value":"E-17"}})",
       {{"Xmp.iptcExt.PersonInImage", "Alice, bob"}, {"Exif.Photo.UserComment", "E-17"}}},
      {"a job token for three subjects",
       {{"Cy"}, {"Al"}, {"Bo"}},
       "; ",
       {{"UserComment", "{organization}"}, {"Keywords", "{organization}"}},
       std::nullopt,
       R"({"Keywords":{"kind":"multi","values":["Riverdale","Riverdale","Riverdale"]},)"
       R"("UserComment":{"kind":"single","value":"Riverdale; Riverdale; Riverdale"}})",
       {{"Iptc.Application2.Keywords", "Riverdale\nRiverdale\nRiverdale"},
        {"Exif.Photo.UserComment", "Riverdale; Riverdale; Riverdale"}}},
      {"separators stay, an empty token alone is dropped",
       {{"Ann"}},
       "; ",
       {{"Caption-Abstract", "Team {team}"}, {"Keywords", "{team}"}},
       std::nullopt,
       R"({"Caption-Abstract":{"kind":"single","value":"Team "}})",
       {{"Iptc.Application2.Caption", "Team "}, {"Iptc.Application2.Keywords", ""}}},
      {"vanishing and literal placeholders, text outside ASCII",
       {{"Ann"}},
       "; ",
       {{"Caption-Abstract",
         "{unknown_token}{custom:thing}{Person_Name} {} { {person name} {{person_name}} – é"}},
       std::nullopt,
       R"({"Caption-Abstract":{"kind":"single","value":"{Person_Name} {} { {person name} {Ann} – é"}})",
       {{"Iptc.Application2.Caption", "{Person_Name} {} { {person name} {Ann} – é"}}},
      {"dates and file names",
       {{"Ann"}},
       "; ",
       {{"Caption-Abstract", "{shoot_date}|{shoot_date_iso}|{filename}|{filename_no_ext}"}},
       "2024-3-5",
       R"({"Caption-Abstract":{"kind":"single","value":"3/5/2024|2024-3-5|photo.v1.jpg|photo.v1"}})",
       {{"Iptc.Application2.Caption", "3/5/2024|2024-3-5|photo.v1.jpg|photo.v1"}}},
      {"disabled and blank fields write nothing",
       {{"Ann"}},
       "; ",
       {{"UserComment", "{person_name}", false},
        {"Keywords", " \t\u3000 "},
        {"PersonInImage", "{person_name}"}},
       std::nullopt,
       R"({"PersonInImage":{"kind":"multi","values":["Ann"]}})",
       {{"Exif.Photo.UserComment", ""}, {"Iptc.Application2.Keywords", ""}}},
      {"a target written twice",
       {{"Ann", "Hawks"}},
       "; ",
       {{"UserComment", "{person_name}"},
        {"UserComment", "#{person_id}"},
        {"Keywords", "{person_name}"},
        {"Keywords", "{team}"}},
       std::nullopt,
       R"({"Keywords":{"kind":"multi","values":["Ann","Hawks"]},)"
       R"("UserComment":{"kind":"single","value":"#S{id}"}})",
       {{"Exif.Photo.UserComment", "#S{id}"}, {"Iptc.Application2.Keywords", "Ann\nHawks"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first eight characters of each case name differ, so every case gets its own folder. The
    // name photo.v1.jpg shows that {filename_no_ext} drops only ".jpg".
    auto file = dir_ / (c.name.substr(0, 8) + "/photo.v1.jpg");
    fs::create_directories(file.parent_path());
    write_test_image(file);
    auto id = photo(file, c.subjects, set_json(c.joiner, c.fields), c.shoot_date);
    // Subject ids are numbered by the fixture: S{id} is the last one added.
    auto fill = [&](std::string s) {
      auto at = s.find("S{id}");
      while (at != std::string::npos) {
        s.replace(at, 5, "S" + std::to_string(subjects_));
        at = s.find("S{id}");
      }
      return s;
    };
    EXPECT_EQ(stamped_values_to_json(stamp(id)), fill(c.stamped));
    for (const auto& r : c.reads) EXPECT_EQ(exiv2_text(file, r.key), fill(r.text)) << r.key;
  }
}

TEST_F(ResolverTest, NothingResolvedFailsBeforeExifTool) {
  // The hook counts ExifTool runs. Neither subject has a team, event id or notes, so every
  // rendering is empty and the resolver must give up before starting ExifTool and before touching
  // the file.
  std::atomic<int> runs = 0;
  exif::detail::set_run_hook([&] { ++runs; });
  auto file = dir_ / "a.jpg";
  write_test_image(file);
  auto before = read_bytes(file);
  auto id = photo(file, {{"Ann"}, {"Bo"}},
                  set_json("; ", {{"UserComment", "{team}"}, {"Keywords", "{event_id}{notes}"}}));
  EXPECT_EQ(failure(id),
            std::vector<std::string>{"no enabled fields resolved to a value — nothing to write"});
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(read_bytes(file), before);
}

// The joiner only joins single targets: list items are written one by one, whatever the
// joiner and whatever the names hold.
TEST_F(ResolverTest, ListItemsAreExactlyTheRenderingsWhateverTheJoiner) {
  // The names hold "; " and a space, so a list split on the joiner would show up as extra items.
  // The file name uses the previous job's id (0 on the first pass), which gives every pass its own
  // file.
  for (std::string joiner : {"; ", "", " ", " | "}) {
    SCOPED_TRACE("joiner '" + joiner + "'");
    auto file = dir_ / ("j" + std::to_string(job_) + ".jpg");
    write_test_image(file);
    auto id = photo(file, {{"Smith; Jr"}, {"Ann Lee"}},
                    set_json(joiner, {{"PersonInImage", "{person_name}"},
                                      {"Keywords", "{person_name}"},
                                      {"UserComment", "{person_name}"}}));
    auto v = stamp(id);
    std::vector<std::string> items{"Ann Lee", "Smith; Jr"};
    EXPECT_EQ(v["PersonInImage"], (StampedValue{true, "", items}));
    EXPECT_EQ(v["Keywords"], (StampedValue{true, "", items}));
    EXPECT_EQ(v["UserComment"], (StampedValue{false, "Ann Lee" + joiner + "Smith; Jr", {}}));
    // exiv2 prints the XMP bag's items joined by ", " and the repeated IPTC Keywords one per line;
    // the two items still match the two names exactly.
    EXPECT_EQ(exiv2_text(file, "Xmp.iptcExt.PersonInImage"), "Ann Lee, Smith; Jr");
    EXPECT_EQ(exiv2_text(file, "Iptc.Application2.Keywords"), "Ann Lee\nSmith; Jr");
    EXPECT_EQ(exiv2_text(file, "Exif.Photo.UserComment"), "Ann Lee" + joiner + "Smith; Jr");
  }
}

// Three targets render {person_name} and Caption-Abstract renders {team}, so a single and a list
// target are both covered for names.
const std::vector<Field> kAllFour{{"UserComment", "{person_name}"},
                                  {"Keywords", "{person_name}"},
                                  {"Caption-Abstract", "{team}"},
                                  {"PersonInImage", "{person_name}"}};

TEST_F(ResolverTest, RawPhotoIsStampedThroughItsSidecar) {
  auto raw = dir_ / "IMG_0001.CR3";
  // The raw file is a JPEG renamed to .CR3, so only the extension marks it as raw. Its stamps go
  // to the .xmp sidecar with the same stem, and the raw bytes must not change.
  write_test_image(dir_ / "src.jpg");
  fs::rename(dir_ / "src.jpg", raw);
  auto raw_bytes = read_bytes(raw);
  auto sidecar = dir_ / "IMG_0001.xmp";
  auto id = photo(raw, {{"Ann", "Hawks"}, {"Bo", "Owls"}}, set_json("; ", kAllFour));

  auto v = stamp(id);
  EXPECT_EQ(stamped_values_to_json(v),
            R"({"Caption-Abstract":{"kind":"single","value":"Hawks; Owls"},)"
            R"("Keywords":{"kind":"multi","values":["Ann","Bo"]},)"
            R"("PersonInImage":{"kind":"multi","values":["Ann","Bo"]},)"
            R"("UserComment":{"kind":"single","value":"Ann; Bo"}})");
  ASSERT_TRUE(fs::exists(sidecar));
  // In the sidecar, Keywords appears as Xmp.dc.subject and Caption-Abstract as Xmp.dc.description.
  EXPECT_EQ(exiv2_text(sidecar, "Xmp.exif.UserComment"), "Ann; Bo");
  EXPECT_EQ(exiv2_text(sidecar, "Xmp.dc.subject"), "Ann, Bo");
  EXPECT_EQ(exiv2_text(sidecar, "Xmp.dc.description"), "Hawks; Owls");
  EXPECT_EQ(exiv2_text(sidecar, "Xmp.iptcExt.PersonInImage"), "Ann, Bo");
  EXPECT_EQ(read_bytes(raw), raw_bytes);

  // Stamped again with other subjects: the sidecar exists now and its values are replaced.
  exec("DELETE FROM photo_subjects WHERE photo_id = " + std::to_string(id));
  tag(id, {{"Cy", "Lynx"}});
  stamp(id);
  EXPECT_EQ(exiv2_text(sidecar, "Xmp.exif.UserComment"), "Cy");
  EXPECT_EQ(exiv2_text(sidecar, "Xmp.dc.subject"), "Cy");
  EXPECT_EQ(exiv2_text(sidecar, "Xmp.dc.description"), "Lynx");
  EXPECT_EQ(exiv2_text(sidecar, "Xmp.iptcExt.PersonInImage"), "Cy");
  EXPECT_EQ(read_bytes(raw), raw_bytes);
}

TEST_F(ResolverTest, WebpKeywordsLandInXmp) {
  auto file = dir_ / "a.webp";
  write_test_image(file);
  // For WebP the keyword and caption appear in XMP, and no IPTC Keywords can be read back.
  auto id = photo(file, {{"Ann", "Hawks"}}, set_json("; ", kAllFour));
  stamp(id);
  EXPECT_EQ(exiv2_text(file, "Xmp.dc.subject"), "Ann");
  EXPECT_EQ(exiv2_text(file, "Xmp.dc.description"), "Hawks");
  EXPECT_EQ(exiv2_text(file, "Iptc.Application2.Keywords"), "");
}

// IPTC keeps its limits: the record holds the text as ExifTool cut it, and says so.
TEST_F(ResolverTest, OverlongIptcValuesAreRecordedAsWrittenWithAWarning) {
  testing::LogCapture log("tessary_desktop_lib::templates");
  auto file = dir_ / "long.jpg";
  write_test_image(file);
  // 70 bytes are cut to 64. The 63 'e' plus a two-byte é make 65 bytes; the expected cut ends in
  // "." instead of half a character. The caption follows the same pattern at 2000 bytes.
  std::string seventy(70, 'k');
  std::string split = std::string(63, 'e') + "é";
  std::string caption = std::string(1999, 'c') + "é";
  auto id = photo(file, {{seventy, std::nullopt, std::nullopt, caption}, {split}},
                  set_json("; ", {{"Keywords", "{person_name}"}, {"Caption-Abstract", "{notes}"}}));
  auto v = stamp(id);
  // Items are sorted by name, so the 'e' name comes before the 'k' name. Only the first subject
  // has notes, so the caption is its notes alone, with no joiner.
  std::vector<std::string> cut{std::string(63, 'e') + ".", std::string(64, 'k')};
  EXPECT_EQ(v["Keywords"].values, cut);
  EXPECT_EQ(v["Caption-Abstract"].value, std::string(1999, 'c') + ".");
  EXPECT_EQ(exiv2_text(file, "Iptc.Application2.Keywords"), cut[0] + "\n" + cut[1]);
  EXPECT_EQ(exiv2_text(file, "Iptc.Application2.Caption"), v["Caption-Abstract"].value);
  auto text = log.text();
  // The warning names the photo id and its path so the shortened value can be traced to its file.
  EXPECT_NE(text.find("photo " + std::to_string(id) + " (" + file.string() +
                      "): IPTC:Keywords exceeds the IPTC length limit"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("IPTC:Caption-Abstract exceeds"), std::string::npos) << text;
}

TEST_F(ResolverTest, CaptureDateIsThePhotosRecordedTime) {
  const auto only_date = set_json("; ", {{"UserComment", "{capture_date}"}});
  const auto with_name = set_json("; ", {{"UserComment", "{person_name} {capture_date}"}});

  auto jpg = dir_ / "dated.jpg";
  write_test_image(jpg);
  // {capture_date} comes from EXIF DateTimeOriginal and is shown as month/day/year.
  exiftool_write(jpg, {"-EXIF:DateTimeOriginal=2023:07:04 12:00:00"});
  EXPECT_EQ(stamp(photo(jpg, {{"Ann"}}, only_date))["UserComment"].value, "07/04/2023");

  // A raw photo: its own EXIF until its sidecar records a date, then the sidecar's.
  auto raw = dir_ / "IMG_0002.CR3";
  write_test_image(dir_ / "raw.jpg");
  exiftool_write(dir_ / "raw.jpg", {"-EXIF:DateTimeOriginal=2021:02:03 08:00:00"});
  fs::rename(dir_ / "raw.jpg", raw);
  auto raw_id = photo(raw, {{"Ann"}}, only_date);
  EXPECT_EQ(stamp(raw_id)["UserComment"].value, "02/03/2021");  // no sidecar yet
  // Once the sidecar exists with its own XMP date, that date wins over the raw file's EXIF date.
  exiftool_write(dir_ / "IMG_0002.xmp", {"-XMP-exif:DateTimeOriginal=2022:11:30 09:15:00"});
  EXPECT_EQ(stamp(raw_id)["UserComment"].value, "11/30/2022");

  auto bare = dir_ / "bare.jpg";
  write_test_image(bare);
  // With no recorded date the token is empty: beside a name the trailing space remains, and on its
  // own nothing resolves, so stamping fails.
  EXPECT_EQ(stamp(photo(bare, {{"Ann"}}, with_name))["UserComment"].value, "Ann ");
  EXPECT_EQ(failure(photo(bare, {{"Ann"}}, only_date)),
            std::vector<std::string>{"no enabled fields resolved to a value — nothing to write"});
}

TEST_F(ResolverTest, FailureMessages) {
  const auto set = set_json("; ", {{"UserComment", "{person_name}"}});
  auto jpg = dir_ / "ok.jpg";
  write_test_image(jpg);

  // Only the lines written by the test differ between the cases.
  auto no_subjects = photo(jpg, {}, set);
  auto bad_set = photo(jpg, {{"Ann"}}, set);
  // job_ is bad_set's job here, because photo() set it last, so only that job gets the truncated
  // JSON.
  exec("UPDATE jobs SET stamp_templates = '{\"version\":1' WHERE id = " + std::to_string(job_));
  // clip.mov and gone.jpg are never written. The movie still fails on its extension, while the
  // missing JPEG reaches ExifTool and its "File not found" error comes back whole, trailing
  // newline included.
  auto movie = photo(dir_ / "clip.mov", {{"Ann"}}, set);
  auto missing = photo(dir_ / "gone.jpg", {{"Ann"}}, set);

  EXPECT_EQ(failure(999999), std::vector<std::string>{"photo 999999 not found"});
  EXPECT_EQ(failure(no_subjects),
            std::vector<std::string>{"photo " + std::to_string(no_subjects) +
                                     " has no assigned subjects — nothing to embed"});
  auto bad = failure(bad_set);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(bad[0].starts_with("invalid stamp_templates JSON: ")) << bad[0];
  auto mov = (dir_ / "clip.mov").string();
  EXPECT_EQ(failure(movie), (std::vector<std::string>{"exiftool failed for " + mov,
                                                      "unsupported file extension for " + mov}));
  auto gone = (dir_ / "gone.jpg").string();
  auto chain = failure(missing);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "exiftool failed for " + gone);
  EXPECT_EQ(chain[1], "exiftool failed: Error: File not found - " + gone + "\n");

  auto no_program = dir_ / "no-such-exiftool";
  // A program path that does not exist fails at spawning. The third entry of the chain is not
  // compared.
  auto spawn = failure(missing, no_program);
  ASSERT_EQ(spawn.size(), 3u);
  EXPECT_EQ(spawn[0], "exiftool failed for " + gone);
  EXPECT_EQ(spawn[1], "spawning exiftool for " + gone);
}

// A photo in a folder its writer cannot write to: ExifTool's own error comes up whole
// under the top message. Run as root, ExifTool is started as `nobody`.
TEST_F(ResolverTest, ReadOnlyFolderFailsWithExifToolsError) {
  auto folder = dir_ / "locked";
  fs::create_directories(folder);
  auto file = folder / "a.jpg";
  write_test_image(file);
  fs::path program = exiftool_program();
  // Root ignores folder permissions, so a wrapper script runs ExifTool as `nobody` through
  // setpriv. The wrapper needs read and execute for others so `nobody` can run it.
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    program = dir_ / "exiftool-as-nobody";
    std::ofstream(program) << "#!/bin/sh\nexec setpriv --reuid=" << nobody->pw_uid
                           << " --regid=" << nobody->pw_gid << " --clear-groups "
                           << exiftool_program().string() << " \"$@\"\n";
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    // Grants others-execute on each ancestor of the temp folder, up to but not including the root,
    // so `nobody` can reach the file and only the locked folder blocks it.
    for (fs::path p = dir_.path(); p != p.root_path(); p = p.parent_path()) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      if ((st.st_mode & S_IXOTH) == 0)
        fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
    }
  }
  // The folder becomes read and execute for everyone, so the file can be read but nothing can be
  // written in the folder.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  auto before = read_bytes(file);
  auto id = photo(file, {{"Ann"}}, set_json("; ", {{"UserComment", "{person_name}"}}));
  auto chain = failure(id, program);
  // Write access is given back before the assertions, so the folder can still be removed if an
  // ASSERT ends the test early.
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "exiftool failed for " + file.string());
  EXPECT_TRUE(chain[1].starts_with("exiftool failed: Error")) << chain[1];
  EXPECT_NE(chain[1].find(file.string()), std::string::npos) << chain[1];
  EXPECT_EQ(read_bytes(file), before);
}

// The writer connection is free while ExifTool writes: another thread takes it at once.
TEST_F(ResolverTest, WriterIsFreeWhileExifToolRuns) {
  auto file = dir_ / "a.jpg";
  write_test_image(file);
  auto id = photo(file, {{"Ann"}}, set_json("; ", {{"UserComment", "{person_name}"}}));
  std::atomic<int> taken = 0, runs = 0;
  // The hook runs while ExifTool is being started. A second thread asks for the writer, and the
  // five second wait only succeeds if the resolver is not holding it then.
  exif::detail::set_run_hook([&] {
    ++runs;
    auto other = std::async(std::launch::async, [&] {
      auto w = db().writer();
      ++taken;
    });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  });
  stamp(id);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(taken, 1);
}

#ifndef NDEBUG
// The writer lock does not nest: a call made while holding it would hang on its first
// query, so debug builds stop it at the door.
TEST_F(ResolverTest, CallWithTheWriterHeldIsCaughtInDebugBuilds) {
  // The "threadsafe" style runs the death statement in a freshly started test binary, so the
  // writer taken there is never held by this process. The checks below confirm this and that the
  // flag follows a scoped writer.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto file = dir_ / "a.jpg";
  write_test_image(file);
  auto id = photo(file, {{"Ann"}}, set_json("; ", {{"UserComment", "{person_name}"}}));
  EXPECT_DEATH(
      {
        auto w = db().writer();
        stamp(id);
      },
      "called with the writer held");
  EXPECT_FALSE(db().writer_held_by_this_thread());
  {
    auto w = db().writer();
    EXPECT_TRUE(db().writer_held_by_this_thread());
  }
  EXPECT_FALSE(db().writer_held_by_this_thread());
}
#endif

}  // namespace
}  // namespace tessary::templates
