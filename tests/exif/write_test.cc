// The tag writer against the real ExifTool, on JPEG, PNG, TIFF and WebP files and raw
// stand-ins (JPEG bytes saved as .CR3 and .dng) written by the test, read back with
// read_exif_json and with exiv2 as an independent reader.
#include "exif/write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/error.h"
#include "core/task_pools.h"
#include "exif/read.h"
#include "exif/runner.h"
#include "exif/tag_name.h"
#include "platform/process.h"
#include "support/exiftool_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/temp_dir.h"

namespace tessary::exif {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::exiftool_program;
using testing::exiftool_write;
using testing::TempDir;
using testing::write_test_image;
using Fields = std::vector<ApplyFieldInput>;
using Paths = std::vector<std::string>;

// Whole file contents, used for byte-for-byte comparisons that prove a photo was not changed.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Full paths of every entry, recursively, in a set, so two listings compare equal only if nothing
// was added or removed.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().string());
  return names;
}

// exiv2's plain values of `key` in `file`, one per line as exiv2 prints them.
std::string exiv2_value(const fs::path& file, const std::string& key) {
  auto r = platform::run_process({"exiv2", "-q", "-K", key, "-Pv", "print", file.string()}, {}, {},
                                 std::chrono::seconds(60));
  std::string out = r.out;
  // Only the final newline is dropped, so keys with several values keep their inner line breaks,
  // e.g. "a\nb".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Uses EXPECT, not ASSERT, so a read error is reported and the possibly empty tag map is still
// returned.
std::map<std::string, std::string> read_tags(const std::string& photo, const Paths& tags) {
  auto rows = read_exif_json(exiftool_program(), {photo}, tags);
  EXPECT_FALSE(rows[0].error) << *rows[0].error;
  return rows[0].tags;
}

// A JPEG with a capture date, and its bytes saved under raw names.
struct Photos {
  // dir is declared first because members initialize in declaration order and the paths below are
  // built from it.
  TempDir dir;
  std::string jpg = (dir / "photo.jpg").string();
  std::string cr3 = (dir / "raw.CR3").string();
  std::string dng = (dir / "raw2.dng").string();
  Photos() {
    write_test_image(jpg);
    // The capture date lets the raw tests check that it is copied into a newly made sidecar.
    exiftool_write(jpg, {"-DateTimeOriginal=2024:05:06 07:08:09"});
    // The two raws are byte copies of the JPEG, saved under raw extensions.
    fs::copy_file(jpg, cr3);
    fs::copy_file(jpg, dng);
  }
};

void expect_all_ok(const std::vector<FileWriteResult>& results) {
  for (const auto& r : results) EXPECT_TRUE(r.ok) << r.file_path << ": " << r.error.value_or("");
}

TEST(TagNames, WriteGuardRefusesWhatIsNoPlainMetadataTag) {
  struct Case {
    std::string tag;
    std::optional<std::string> sent;  // none: refused
    const char* why;
  };
  // Accepted names include unqualified ones, names with an inner dash, two groups, and the
  // PhotoMechanic group in any case, which is rewritten to ExifTool's short name. Refused are
  // file-changing pseudo-tags, group wipes, leading dashes, suffix operators, spaces, empty parts,
  // '=', line breaks and non-ASCII.
  const Case cases[] = {
      {"XMP-xmp:Rating", "XMP-xmp:Rating", "plain"},
      {"Rating", "Rating", "unqualified"},
      {"IPTC:Caption-Abstract", "IPTC:Caption-Abstract", "dash inside"},
      {"XMP:XMP-dc:Subject", "XMP:XMP-dc:Subject", "two groups"},
      {"XMP-photomechanic:ColorClass", "XMP-photomech:ColorClass", "ExifTool's group name"},
      {"xmp-PhotoMechanic:ColorClass", "XMP-photomech:ColorClass", "any case"},
      {"Comment<", std::nullopt, "copies another file in"},
      {"FileName", std::nullopt, "renames the photo"},
      {"Directory", std::nullopt, "moves the photo"},
      {"System:FileModifyDate", std::nullopt, "file system group"},
      {"File:Comment", std::nullopt, "file group"},
      {"filepermissions", std::nullopt, "pseudo-tag in any case"},
      {"TestName", std::nullopt, "makes a copy"},
      {"HardLink", std::nullopt, "links"},
      {"all", std::nullopt, "empty value strips everything"},
      {"XMP:All", std::nullopt, "strips a group"},
      {"-XMP-dc:Title", std::nullopt, "option"},
      {"Title#", std::nullopt, "raw value form, writes only"},
      {"Title##", std::nullopt, "bad"},
      {"Title+", std::nullopt, "operator"},
      {"Keywords-", std::nullopt, "would remove a value instead"},
      {"a b", std::nullopt, "space"},
      {"", std::nullopt, "empty"},
      {"XMP-dc:", std::nullopt, "empty component"},
      {":Title", std::nullopt, "empty component"},
      {"Title=x", std::nullopt, "assignment"},
      {"Title\n-o", std::nullopt, "line break"},
      {"T\xC3\xADtle", std::nullopt, "not ASCII"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_tag_name(c.tag), c.sent) << c.tag << " " << c.why;
}

TEST(TagNames, ReadsQualifyBareNamesAndAllowOneTrailingHash) {
  struct Case {
    std::string tag;
    std::optional<std::string> arg;
  };
  // Bare names gain an "-All:" prefix, so "if" becomes "-All:if", a tag in every group rather than
  // an option. Only one trailing '#' is allowed.
  const Case cases[] = {
      {"if", "-All:if"},
      {"Keywords", "-All:Keywords"},
      {"XMP-xmp:Rating", "-XMP-xmp:Rating"},
      {"XMP-photomech:ColorClass#", "-XMP-photomech:ColorClass#"},
      {"XMP-photomechanic:ColorClass", "-XMP-photomech:ColorClass"},
      {"Rating#", "-All:Rating#"},
      {"FileName", "-All:FileName"},  // reading the name is harmless
      {"Title##", std::nullopt},
      {"-if", std::nullopt},
      {"Comment<", std::nullopt},
      {"#", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_tag_argument(c.tag), c.arg) << c.tag;
}

TEST(EscapeValue, GivesExifToolsEcForm) {
  // A leading space becomes \x20, a backslash is doubled, line breaks, tabs and control bytes get
  // escapes, and inner spaces, "$", "@" and quotes pass unchanged. A trailing space stays as it
  // is, as the second case shows.
  EXPECT_EQ(escape_value(" a\\b\n\r\t\x01 $@\"'"), "\\x20a\\\\b\\n\\r\\t\\x01 $@\"'");
  EXPECT_EQ(escape_value("x "), "x ");
}

TEST(XmpWriteArgs, HostileTagNamesFailEveryPhotoAndTouchNothing) {
  Photos p;
  fs::path secret = p.dir / "secret.txt";
  // The content that the "Comment<" case would try to copy into the photo.
  std::ofstream(secret) << "top secret";
  auto before_bytes = read_bytes(p.jpg);
  auto before_listing = listing(p.dir.path());
  const std::pair<std::string, std::string> cases[] = {
      {"Comment<", secret.string()},
      {"FileName", "renamed.jpg"},
      {"Directory", (p.dir / "moved").string()},
      {"TestName", (p.dir / "copy.jpg").string()},
      {"all", ""},
      {"XMP:All", ""},
      {"-XMP-dc:Title", "x"},
      {"Title#", "1"},
      {"Title##", "1"},
      {"Title+", "x"},
      {"a b", "x"},
      {"", "x"},
  };
  for (const auto& [tag, value] : cases) {
    auto results = xmp_write_args(exiftool_program(), {p.jpg, p.cr3},
                                  {{"XMP-dc:Title", "fine", false}, {tag, value, false}});
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
      EXPECT_FALSE(r.ok) << tag;
      EXPECT_EQ(r.error, "invalid tag name: " + tag);
    }
  }
  // Unchanged bytes and listing show that no copy, rename, move or even the valid Title write took
  // place.
  EXPECT_EQ(read_bytes(p.jpg), before_bytes);
  EXPECT_EQ(listing(p.dir.path()), before_listing);
}

TEST(ReadExifJson, TagNamesCannotBecomeOptions) {
  Photos p;
  fs::path canary = p.dir / "canary.txt";
  std::ofstream(canary) << "alive";
  // Bare names that ExifTool also knows as options, such as if, p and w, must be read as tags, so
  // nothing acts on the files.
  for (const Paths& tags : {Paths{"if", "unlink"}, Paths{"p", "w"}, Paths{"if", "1"}}) {
    auto rows = read_exif_json(exiftool_program(), {p.jpg, canary.string()}, tags);
    ASSERT_EQ(rows.size(), 2u);
    // Row 0 is the JPEG, which has none of these tags.
    EXPECT_TRUE(rows[0].tags.empty());
  }
  EXPECT_TRUE(fs::exists(canary));
  EXPECT_TRUE(fs::exists(p.jpg));
  // Four entries: no option such as -w made an extra file, and nothing was deleted.
  EXPECT_EQ(listing(p.dir.path()).size(), 4u);  // photo, two raws, canary, nothing else
  // Names that cannot be made into a tag argument throw Error instead of returning rows, and
  // reaching the next line without a throw fails the test.
  for (const std::string bad : {"-if", "Title##", "Comment<", "a b"}) {
    try {
      read_exif_json(exiftool_program(), {p.jpg}, {"Rating", bad});
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "invalid tag name: " + bad);
    }
  }
}

TEST(XmpWriteArgs, ListValuesSplitAndEmptyValuesRemoveOnEveryFormat) {
  TempDir dir;
  struct Format {
    std::string file;
    std::string keywords_tag;  // where IPTC:Keywords lands, as read_exif_json names it
    std::string exiv2_key;
    std::string exiv2_keywords;
  };
  // exiv2_key is empty for PNG, so its exiv2 keyword check is skipped. JPEG and TIFF keep IPTC
  // keywords, which exiv2 prints one per line, while WebP and the raws get XMP dc:subject, which
  // exiv2 prints comma-joined.
  const Format formats[] = {
      {"a.jpg", "IPTC:Keywords", "Iptc.Application2.Keywords", "a\nb"},
      {"a.png", "IPTC:Keywords", "", ""},
      {"a.tif", "IPTC:Keywords", "Iptc.Application2.Keywords", "a\nb"},
      {"a.webp", "XMP-dc:Subject", "Xmp.dc.subject", "a, b"},
      {"a.CR3", "XMP-dc:Subject", "Xmp.dc.subject", "a, b"},
      {"a.dng", "XMP-dc:Subject", "Xmp.dc.subject", "a, b"},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.file);
    std::string photo = (dir / f.file).string();
    // Raws are JPEG bytes copied under raw names, by way of a src.jpg file.
    if (f.file.ends_with("CR3") || f.file.ends_with("dng")) {
      write_test_image(dir / "src.jpg");
      fs::copy_file(dir / "src.jpg", photo);
    } else {
      write_test_image(photo);
    }
    // Raws are written only to their .xmp sidecar, so exiv2 and the JSON check read that file.
    auto read_back = fs::path(photo).extension() == ".CR3" || fs::path(photo).extension() == ".dng"
                         ? fs::path(photo).replace_extension(".xmp")
                         : fs::path(photo);
    // In both list modes the keywords end up as two items and the headline stays one string, "a,
    // b".
    for (bool list : {false, true}) {
      expect_all_ok(xmp_write_args(
          exiftool_program(), {photo},
          {{"IPTC:Keywords", "a, b", list}, {"XMP-photoshop:Headline", "a, b", list}}));
      auto tags = read_tags(photo, {f.keywords_tag, "XMP-photoshop:Headline"});
      EXPECT_EQ(tags[f.keywords_tag], "a, b");
      EXPECT_EQ(tags["XMP-photoshop:Headline"], "a, b");
      if (!f.exiv2_key.empty()) {
        EXPECT_EQ(exiv2_value(read_back, f.exiv2_key), f.exiv2_keywords);
      }
      EXPECT_EQ(exiv2_value(read_back, "Xmp.photoshop.Headline"), "a, b");
      // A keyword list read as ExifTool's JSON array: two items, not one "a, b".
      auto r = platform::run_process(
          {exiftool_program().string(), "-j", "-" + f.keywords_tag, "--", read_back.string()}, {},
          {}, 60s);
      // A JSON array ["a","b"] shows two keyword items rather than one "a, b" string.
      EXPECT_NE(r.out.find("[\"a\",\"b\"]"), std::string::npos) << r.out;

      // Empty values remove both tags in either list mode.
      expect_all_ok(
          xmp_write_args(exiftool_program(), {photo},
                         {{"IPTC:Keywords", "", list}, {"XMP-photoshop:Headline", "", list}}));
      tags = read_tags(photo, {f.keywords_tag, "XMP-photoshop:Headline"});
      EXPECT_FALSE(tags.contains(f.keywords_tag));
      EXPECT_FALSE(tags.contains("XMP-photoshop:Headline"));
    }
  }
}

TEST(XmpWriteArgs, UnsupportedPathsFailAloneAndNoFieldsRunNothing) {
  Photos p;
  // Unsupported extensions fail alone, in their own positions, while the supported photos are
  // still written.
  auto results = xmp_write_args(exiftool_program(), {"/x/clip.mov", p.jpg, "notes.txt", p.cr3},
                                {{"XMP-xmp:Rating", "4", false}});
  ASSERT_EQ(results.size(), 4u);
  // Results keep input order, and an ok result carries a JSON null error.
  EXPECT_EQ(to_json(results).dump(), nlohmann::ordered_json::array(
                                         {{{"file_path", "/x/clip.mov"},
                                           {"ok", false},
                                           {"error", "unsupported extension: /x/clip.mov"}},
                                          {{"file_path", p.jpg}, {"ok", true}, {"error", nullptr}},
                                          {{"file_path", "notes.txt"},
                                           {"ok", false},
                                           {"error", "unsupported extension: notes.txt"}},
                                          {{"file_path", p.cr3}, {"ok", true}, {"error", nullptr}}})
                                         .dump());
  EXPECT_EQ(read_tags(p.jpg, {"XMP-xmp:Rating"})["XMP-xmp:Rating"], "4");

  // With no fields, every path is reported ok with no error, even with a nonexistent program and
  // an unsupported extension, so nothing was run. No paths gives no results.
  auto none = xmp_write_args("/no/such/exiftool", {p.jpg, "clip.mov"}, {});
  ASSERT_EQ(none.size(), 2u);
  for (const auto& r : none) EXPECT_TRUE(r.ok && !r.error);
  EXPECT_TRUE(xmp_write_args(exiftool_program(), {}, {{"Rating", "1", false}}).empty());

  // With fields but no program, the spawn failure becomes the photo's error, on the resident route
  // and the one-shot route alike.
  auto missing = xmp_write_args("/no/such/exiftool", {p.jpg}, {{"Rating", "1", false}});
  EXPECT_FALSE(missing[0].ok);
  EXPECT_EQ(missing[0].error, "spawn failed: No such file or directory");
  auto one_shot =
      xmp_write_args("/no/such/exiftool", {p.jpg}, {{"Rating", "1", false}}, {.one_shot = true});
  EXPECT_EQ(one_shot[0].error, "spawn failed: No such file or directory");
}

TEST(XmpWriteArgs, RawPhotosAreWrittenThroughTheirSidecarOnly) {
  Photos p;
  std::string sidecar = (p.dir / "raw.xmp").string();
  // The raw's bytes must stay untouched through every write below.
  auto raw_bytes = read_bytes(p.cr3);

  expect_all_ok(xmp_write_args(exiftool_program(), {p.cr3}, {{"XMP-xmp:Rating", "3", false}}));
  ASSERT_TRUE(fs::exists(sidecar));
  auto tags = read_tags(p.cr3, {"XMP-xmp:Rating", "XMP-exif:DateTimeOriginal"});
  EXPECT_EQ(tags["XMP-xmp:Rating"], "3");
  EXPECT_EQ(tags["XMP-exif:DateTimeOriginal"], "2024:05:06 07:08:09");  // copied from the raw

  // The second write replaces the value (a sidecar that exists is written in place).
  expect_all_ok(xmp_write_args(exiftool_program(), {p.cr3},
                               {{"XMP-xmp:Rating", "5", false}, {"IPTC:Keywords", "x, y", false}}));
  tags = read_tags(p.cr3, {"XMP-xmp:Rating", "XMP-dc:Subject", "XMP-exif:DateTimeOriginal"});
  EXPECT_EQ(tags["XMP-xmp:Rating"], "5");
  // IPTC:Keywords sent for a raw land in the sidecar as XMP-dc:Subject.
  EXPECT_EQ(tags["XMP-dc:Subject"], "x, y");
  EXPECT_EQ(tags["XMP-exif:DateTimeOriginal"], "2024:05:06 07:08:09");
  EXPECT_EQ(exiv2_value(sidecar, "Xmp.xmp.Rating"), "5");

  // A group an XMP file cannot hold fails instead of vanishing; nothing is written.
  auto before = read_bytes(sidecar);
  // IFD0:Artist has no XMP form, so the whole request fails and the valid Rating 1 is not written
  // either.
  auto refused = xmp_write_args(exiftool_program(), {p.cr3},
                                {{"XMP-xmp:Rating", "1", false}, {"IFD0:Artist", "me", false}});
  EXPECT_FALSE(refused[0].ok);
  EXPECT_EQ(refused[0].error, "cannot write IFD0:Artist to " + p.cr3);
  EXPECT_EQ(read_bytes(sidecar), before);
  EXPECT_EQ(read_bytes(p.cr3), raw_bytes);

  // A sidecar another program wrote keeps its tags.
  std::string other_sidecar = (p.dir / "raw2.xmp").string();
  // raw2.xmp is made directly by ExifTool, before any write to raw2.dng.
  exiftool_write(other_sidecar, {"-XMP-dc:Creator=Someone", "-XMP-xmp:Label=Blue"});
  expect_all_ok(
      xmp_write_args(exiftool_program(), {p.dng},
                     {{"XMP-xmp:Rating", "2", false}, {"EXIF:UserComment", "hi", false}}));
  tags = read_tags(p.dng,
                   {"XMP-dc:Creator", "XMP-xmp:Label", "XMP-xmp:Rating", "XMP-exif:UserComment"});
  EXPECT_EQ(tags["XMP-dc:Creator"], "Someone");
  EXPECT_EQ(tags["XMP-xmp:Label"], "Blue");
  EXPECT_EQ(tags["XMP-xmp:Rating"], "2");
  EXPECT_EQ(tags["XMP-exif:UserComment"], "hi");
  EXPECT_EQ(read_bytes(p.cr3), raw_bytes);
  // Five entries: photo.jpg, raw.CR3, raw2.dng, raw.xmp and raw2.xmp.
  EXPECT_EQ(listing(p.dir.path()).size(), 5u);  // no temporary sidecar left behind
}

TEST(XmpWriteArgs, WebPTakesIptcAsXmp) {
  TempDir dir;
  std::string photo = (dir / "a.webp").string();
  write_test_image(photo);
  // WebP keywords are stored as XMP-dc:Subject, but By-line is refused with the same "cannot
  // write" error as a raw's sidecar.
  expect_all_ok(xmp_write_args(exiftool_program(), {photo}, {{"IPTC:Keywords", "k1, k2", false}}));
  EXPECT_EQ(read_tags(photo, {"XMP-dc:Subject"})["XMP-dc:Subject"], "k1, k2");
  auto refused = xmp_write_args(exiftool_program(), {photo}, {{"IPTC:By-line", "me", false}});
  EXPECT_EQ(refused[0].error, "cannot write IPTC:By-line to " + photo);
}

TEST(XmpWriteArgs, RatingAndColourLabelReadBackByBothReaders) {
  Photos p;
  const Fields label = {{"XMP-photomechanic:ColorClass", "2", false},
                        {"XMP-xmp:Label", "Winner", false}};
  // For the raw, exiv2 reads the sidecar while read_tags is given the raw path. The label write
  // comes after the rating write, so the rating must survive it.
  for (const auto& [photo, read_back] :
       {std::pair{p.jpg, p.jpg}, std::pair{p.cr3, (p.dir / "raw.xmp").string()}}) {
    expect_all_ok(xmp_write_args(exiftool_program(), {photo}, {{"XMP-xmp:Rating", "4", false}}));
    expect_all_ok(xmp_write_args(exiftool_program(), {photo}, label));
    EXPECT_EQ(exiv2_value(read_back, "Xmp.photomechanic.ColorClass"), "2");
    EXPECT_EQ(exiv2_value(read_back, "Xmp.xmp.Label"), "Winner");
    EXPECT_EQ(exiv2_value(read_back, "Xmp.xmp.Rating"), "4");
    // A trailing '#' asks for the unconverted value, yet the map key comes back without it.
    auto tags = read_tags(photo, {"XMP-photomech:ColorClass#", "XMP-xmp:Label", "XMP-xmp:Rating"});
    EXPECT_EQ(tags["XMP-photomech:ColorClass"], "2");
    EXPECT_EQ(tags["XMP-xmp:Label"], "Winner");
    EXPECT_EQ(tags["XMP-xmp:Rating"], "4");
    // The long group name is accepted for reads too and is reported under ExifTool's short name.
    EXPECT_TRUE(
        read_tags(photo, {"XMP-photomechanic:ColorClass"}).contains("XMP-photomech:ColorClass"));
    // Clearing both.
    expect_all_ok(xmp_write_args(
        exiftool_program(), {photo},
        {{"XMP-photomechanic:ColorClass", "", false}, {"XMP-xmp:Label", "", false}}));
    EXPECT_EQ(exiv2_value(read_back, "Xmp.photomechanic.ColorClass"), "");
  }
}

TEST(XmpWriteArgs, UnknownTagFailsThePhotoWithExifToolsWarning) {
  Photos p;
  // ExifTool's warning about the unknown tag becomes the photo's error, yet the valid Title is
  // still written, as exiv2 shows.
  auto r = xmp_write_args(exiftool_program(), {p.jpg},
                          {{"XMP-dc:Title", "kept", false}, {"XMP-dc:NoSuchTag", "x", false}});
  EXPECT_FALSE(r[0].ok);
  EXPECT_EQ(r[0].error, "Warning: Tag 'XMP-dc:NoSuchTag' is not defined");
  EXPECT_EQ(exiv2_value(p.jpg, "Xmp.dc.title"), "lang=\"x-default\" kept");
  auto unwritable =
      xmp_write_args(exiftool_program(), {p.jpg}, {{"Composite:ImageSize", "1", false}});
  EXPECT_FALSE(unwritable[0].ok);
  EXPECT_EQ(unwritable[0].error,
            "Warning: Sorry, Composite:ImageSize doesn't exist or isn't writable");
}

// Sets or clears the immutable attribute, which even root cannot write past.
bool set_immutable(const fs::path& p, bool on) {
  // Returns false if the file cannot be opened or either flag call fails, for instance where the
  // file system has no such attribute.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST(XmpWriteArgs, FailedWritesLeaveTheOriginalWhole) {
  Photos p;
  expect_all_ok(xmp_write_args(exiftool_program(), {p.jpg}, {{"XMP-xmp:Rating", "2", false}}));
  auto before = read_bytes(p.jpg);
  auto names = listing(p.dir.path());

  // A non-numeric rating is refused by ExifTool, and its warning becomes the error.
  auto bad = xmp_write_args(exiftool_program(), {p.jpg}, {{"XMP-xmp:Rating", "abc", false}});
  EXPECT_FALSE(bad[0].ok);
  EXPECT_EQ(bad[0].error, "Warning: Not a floating point number for XMP-xmp:Rating");
  // Both strings keep their embedded NUL (7 and 3 bytes). The first photo fails on its value and
  // the second on its path.
  auto nul = xmp_write_args(exiftool_program(), {p.jpg, std::string("a\0b.jpg", 7)},
                            {{"XMP-dc:Title", std::string("a\0b", 3), false}});
  EXPECT_EQ(nul[0].error, "invalid value for XMP-dc:Title: contains a NUL character");
  EXPECT_EQ(nul[1].error, "invalid path: contains a NUL character");
  EXPECT_EQ(read_bytes(p.jpg), before);

  // The rest needs the attribute, so it is skipped where it cannot be set.
  if (!set_immutable(p.jpg, true)) GTEST_SKIP() << "no immutable attribute on this file system";
  auto locked = xmp_write_args(exiftool_program(), {p.jpg}, {{"XMP-xmp:Rating", "5", false}});
  // Cleared right after the call so that later steps and TempDir can change and remove the file.
  set_immutable(p.jpg, false);
  EXPECT_FALSE(locked[0].ok);
  EXPECT_FALSE(locked[0].error->empty());
  EXPECT_EQ(read_bytes(p.jpg), before);
  EXPECT_EQ(listing(p.dir.path()), names);

  // A folder nothing can be created in: the raw's sidecar cannot be made.
  ASSERT_TRUE(set_immutable(p.dir.path(), true));
  auto no_sidecar = xmp_write_args(exiftool_program(), {p.cr3}, {{"XMP-xmp:Rating", "5", false}});
  set_immutable(p.dir.path(), false);
  EXPECT_FALSE(no_sidecar[0].ok);
  EXPECT_EQ(listing(p.dir.path()), names);
}

}  // namespace
}  // namespace tessary::exif
