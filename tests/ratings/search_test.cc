// search_photos over a tree of real photos tagged by ExifTool, with ratings rows made by SQL.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "jobs/photo_search.h"
#include "ratings/ratings_fixture.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMay10 = 1715299200;  // 2024-05-10 00:00:00 UTC
// Later than every capture time in the tree, so photos with a capture time can only sort by that
// time and not by their modification time.
constexpr int64_t kYear2030 = 1893456000;

// Sets the access and modification times to the same whole second; a negative value reaches before
// 1970, as old.jpg needs.
void set_mtime(const fs::path& p, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::vector<std::string> names_of(const Json& entries) {
  std::vector<std::string> out;
  if (!entries.is_array()) return out;  // a failed call, already reported
  for (const auto& e : entries) out.push_back(e["file_name"].get<std::string>());
  return out;
}

// Adds the two fields the query decoder requires, so a case names only the filters it tests.
// QueriesAreChecked shows the errors when either field is missing.
Json query(Json fields) {
  if (!fields.contains("colors")) fields["colors"] = Json::array();
  if (!fields.contains("include_unrated_only")) fields["include_unrated_only"] = false;
  return fields;
}

class SearchTest : public RatingsTest {
 protected:
  // tree/
  //   a/IMG_1234.jpg      2024-05-10 00:00:00  Ann Smith, Bo Lee; soccer, final   5, red
  //   a/img_99.jpg        2024-05-09 23:59:59  Cy Smith; tennis                   2
  //   a/IMG_12/other.jpg  2024-05-10 23:59:59  title Final Whistle                0, Red
  //   b/late.jpg          2024-05-11 00:00:00  headline Big Day, Rain delay       0, green
  //   b/nodate.png        no capture time, modified 2024-05-10 12:00:00
  //   b/old.jpg           no capture time, modified before 1970
  // Photos with a capture time were modified in 2030: the capture time wins.
  void SetUp() override {
    const auto date = [](const char* when) { return std::string("-DateTimeOriginal=") + when; };
    std::vector<ExifToolEdit> edits{
        {jpeg("tree/a/IMG_1234.jpg"),
         {date("2024:05:10 00:00:00"), "-XMP-iptcExt:PersonInImage=Ann Smith",
          "-XMP-iptcExt:PersonInImage=Bo Lee", "-XMP-dc:Subject=soccer", "-XMP-dc:Subject=final"}},
        {jpeg("tree/a/img_99.jpg"),
         {date("2024:05:09 23:59:59"), "-XMP-iptcExt:PersonInImage=Cy Smith",
          "-XMP-dc:Subject=tennis"}},
        {jpeg("tree/a/IMG_12/other.jpg"),
         {date("2024:05:10 23:59:59"), "-XMP-dc:Title=Final Whistle"}},
        {jpeg("tree/b/late.jpg"),
         {date("2024:05:11 00:00:00"), "-XMP-photoshop:Headline=Big Day",
          "-XMP-dc:Description=Rain delay"}},
    };
    exiftool_write_each(edits);
    // Done after ExifTool has written, since its writes change the modification times.
    for (const auto& e : edits) set_mtime(e.file, kYear2030);
    set_mtime(jpeg("tree/b/nodate.png"), kMay10 + 12 * 3600);
    set_mtime(jpeg("tree/b/old.jpg"), -86400);
    // nodate.png and old.jpg get no row, so they are the unrated photos. other.jpg's label is
    // stored as "Red", which the colour filter "red" does not match.
    exec("INSERT INTO photo_ratings (file_path, rating, color_label) VALUES ('" +
         path("a/IMG_1234.jpg") + "', 5, 'red'), ('" + path("a/img_99.jpg") + "', 2, NULL), ('" +
         path("a/IMG_12/other.jpg") + "', 0, 'Red'), ('" + path("b/late.jpg") + "', 0, 'green')");
  }

  std::string root() const { return (photos_ / "tree").string(); }
  std::string path(const std::string& relative) const { return root() + "/" + relative; }

  Json search(const Json& roots, const Json& fields) {
    return ok("search_photos", {{"roots", roots}, {"query", query(fields)}});
  }
};

// Newest first by capture time, else by modification time: late (05-11 00:00), other (05-10
// 23:59:59), nodate (modified 05-10 12:00), IMG_1234 (05-10 00:00), img_99 (05-09 23:59:59), and
// finally old.jpg with no usable time.
TEST_F(SearchTest, QueriesNarrowTheTreeNewestFirst) {
  const std::vector<std::string> all{"late.jpg",     "other.jpg",  "nodate.png",
                                     "IMG_1234.jpg", "img_99.jpg", "old.jpg"};
  struct Case {
    Json fields;
    std::vector<std::string> names;
  };
  // Text matches file names only, trimmed and case-insensitive. date_from drops img_99, one second
  // before 2024-05-10, and date_to keeps other.jpg at 23:59:59, so both bounds are whole days.
  // old.jpg, which has no usable time, passes date filters, and unparseable dates are ignored.
  // max_rating 0 keeps unrated photos, while min_rating 1 drops them. Filters combine, and blank
  // or null needles are ignored.
  const std::vector<Case> cases{
      {Json::object(), all},
      {{{"text", " IMG_12 "}}, {"IMG_1234.jpg"}},  // never the folder IMG_12
      {{{"text", "JPG"}}, {"late.jpg", "other.jpg", "IMG_1234.jpg", "img_99.jpg", "old.jpg"}},
      {{{"date_from", "2024-05-10"}},
       {"late.jpg", "other.jpg", "nodate.png", "IMG_1234.jpg", "old.jpg"}},
      {{{"date_to", "2024-05-10"}},
       {"other.jpg", "nodate.png", "IMG_1234.jpg", "img_99.jpg", "old.jpg"}},
      {{{"date_from", "2024-05-10"}, {"date_to", "2024-05-10"}},
       {"other.jpg", "nodate.png", "IMG_1234.jpg", "old.jpg"}},
      {{{"date_from", "10/05/2024"}, {"date_to", "2024-13-01"}}, all},
      {{{"min_rating", 1}}, {"IMG_1234.jpg", "img_99.jpg"}},
      {{{"max_rating", 0}}, {"late.jpg", "other.jpg", "nodate.png", "old.jpg"}},
      {{{"min_rating", 2}, {"max_rating", 4}}, {"img_99.jpg"}},
      {{{"include_unrated_only", true}}, {"nodate.png", "old.jpg"}},
      {{{"colors", {"red"}}}, {"IMG_1234.jpg"}},
      {{{"colors", {"red", "green"}}}, {"late.jpg", "IMG_1234.jpg"}},
      {{{"persons", "smith"}}, {"IMG_1234.jpg", "img_99.jpg"}},
      {{{"persons", " LEE "}}, {"IMG_1234.jpg"}},
      {{{"persons", "smith"}, {"keywords", "soccer"}}, {"IMG_1234.jpg"}},
      {{{"keywords", "final"}}, {"IMG_1234.jpg"}},
      {{{"title", "whistle"}}, {"other.jpg"}},
      {{{"headline", "big"}, {"description", "RAIN"}}, {"late.jpg"}},
      {{{"persons", "smith"}, {"min_rating", 3}}, {"IMG_1234.jpg"}},
      {{{"persons", "  "}, {"title", nullptr}}, all},
      {{{"persons", "nobody"}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_of(search({root()}, c.fields)), c.names) << c.fields;
  }
}

TEST_F(SearchTest, RootsGiveEachPhotoOnce) {
  const std::vector<std::string> all{"late.jpg",     "other.jpg",  "nodate.png",
                                     "IMG_1234.jpg", "img_99.jpg", "old.jpg"};
  // Overlapping roots, blank strings and a missing folder still give each photo once, newest
  // first.
  EXPECT_EQ(names_of(search({path("a"), "  ", root(), "", path("b"), path("missing")}, {})), all);
  // No roots, or only blank ones, give an empty answer rather than an error.
  EXPECT_EQ(search(Json::array(), {}), Json::array());
  EXPECT_EQ(search({" ", ""}, {}), Json::array());

  // The records are the file browser's.
  auto found = search({path("b")}, {{"text", "nodate"}});
  ASSERT_EQ(found.size(), 1u);
  // nodate.png has no capture time, so capture_at is null and modified_at is its file time.
  EXPECT_EQ(found[0], (Json{{"file_path", path("b/nodate.png")},
                            {"file_name", "nodate.png"},
                            {"file_size", fs::file_size(path("b/nodate.png"))},
                            {"modified_at", kMay10 + 12 * 3600},
                            {"capture_at", nullptr},
                            {"kind", "direct"},
                            {"extension", "png"}}));
  // A root may name a single file; a modification time before 1970 comes back as null.
  found = search({path("b/old.jpg")}, {});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["modified_at"], nullptr);
}

TEST_F(SearchTest, QueriesAreChecked) {
  struct Case {
    Json query;
    std::string detail;
  };
  // Each case gives the decoder's detail text that follows the fixed prefix; min_rating must be an
  // integer and text must be a string.
  const std::vector<Case> cases{
      {{{"include_unrated_only", false}}, "missing field `colors`"},
      {{{"colors", Json::array()}}, "missing field `include_unrated_only`"},
      {{{"colors", nullptr}, {"include_unrated_only", false}},
       "invalid type: null, expected a sequence"},
      {query({{"min_rating", 1.5}}), "invalid type: floating point `1.5`, expected i64"},
      {query({{"text", 5}}), "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error("search_photos", {{"roots", {root()}}, {"query", c.query}}),
              "invalid args `query` for command `search_photos`: " + c.detail)
        << c.query;
  }
  // Fields of other names are ignored.
  EXPECT_EQ(names_of(search({root()}, {{"text", "old"}, {"limit", 1}})),
            std::vector<std::string>{"old.jpg"});
}

// A rating that is not a number fails the search with the database layer's text; without
// a rating filter the table is not read at all.
TEST_F(SearchTest, UnreadableRatingsFailTheSearch) {
  // SQLite keeps the text 'many' in the rating column. Reading it fails only when a rating filter
  // makes the search read the table, so the unfiltered search below still finds all six photos.
  exec("UPDATE photo_ratings SET rating = 'many' WHERE file_path = '" + path("a/img_99.jpg") + "'");
  EXPECT_EQ(error("search_photos", {{"roots", {root()}}, {"query", query({{"min_rating", 1}})}}),
            "Invalid column type Text at index: 1, name: rating");
  EXPECT_EQ(search({root()}, {}).size(), 6u);
}

// Needles and names are compared after full Unicode lower-casing, not ASCII only.
TEST_F(RatingsTest, SearchLowerCasesBeyondAscii) {
  // " été_0" is trimmed and lower-cased to match ÉTÉ_01.jpg, and "ÅSA" matches the person Åsa
  // Lind; winter.jpg must match neither.
  const std::string summer = jpeg("unicode/ÉTÉ_01.jpg");
  exiftool_write(summer, {"-XMP-iptcExt:PersonInImage=Åsa Lind"});
  jpeg("unicode/winter.jpg");
  const std::string root = (photos_ / "unicode").string();
  for (const auto& fields : {Json{{"text", " été_0"}}, Json{{"persons", "ÅSA"}}}) {
    EXPECT_EQ(names_of(ok("search_photos", {{"roots", {root}}, {"query", query(fields)}})),
              std::vector<std::string>{"ÉTÉ_01.jpg"})
        << fields;
  }
}

// More matches than the cap: the 2000 newest.
TEST_F(RatingsTest, SearchKeepsTheNewestTwoThousand) {
  const auto first = fs::path(jpeg("many/IMG_0.jpg"));
  for (int i = 1; i < 2100; ++i) {
    fs::copy_file(first, first.parent_path() / ("IMG_" + std::to_string(i) + ".jpg"));
  }
  // IMG_i is modified i minutes after kMay10, so IMG_2099 is the newest. The cap keeps IMG_2099
  // down to IMG_100, in that order, and drops IMG_0 to IMG_99.
  for (int i = 0; i < 2100; ++i) {
    set_mtime(first.parent_path() / ("IMG_" + std::to_string(i) + ".jpg"), kMay10 + i * 60);
  }
  auto found = ok("search_photos",
                  {{"roots", {first.parent_path().string()}}, {"query", query({{"text", "img"}})}});
  ASSERT_EQ(found.size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(found[static_cast<size_t>(i)]["file_name"],
              "IMG_" + std::to_string(2099 - i) + ".jpg");
  }
}

// Thousands of photos below a long folder path: more file names than one ExifTool command
// line can carry; the reads are split, and the answer is whole.
TEST_F(RatingsTest, SearchReadsMetadataBeyondTheArgumentLimit) {
  // The folder path grows by 200-character components until it is at least 900 characters long, so
  // 2,500 full paths together exceed the argument limit.
  fs::path folder = photos_.path();
  while (folder.string().size() < 900) folder /= std::string(200, 'd');
  fs::create_directories(folder);
  ASSERT_GE(folder.string().size(), 900u);
  const fs::path plain = jpeg("plain.jpg");
  const fs::path tagged = jpeg("tagged.jpg");
  exiftool_write(tagged, {"-XMP-iptcExt:PersonInImage=Dee Smith"});
  constexpr int kPhotos = 2500;
  std::vector<std::string> expected;
  size_t argument_bytes = 0;
  for (int i = 0; i < kPhotos; ++i) {
    const std::string name = "IMG_" + std::to_string(10000 + i) + ".jpg";
    // Every hundredth photo from index 7 is a copy of the tagged file: 25 photos, IMG_10007 up to
    // IMG_12407.
    const bool smith = i % 100 == 7;
    fs::copy_file(smith ? tagged : plain, folder / name);
    if (smith) expected.push_back(name);
    // Each path plus its terminating byte, roughly the command-line space the paths would take.
    argument_bytes += (folder / name).string().size() + 1;
  }
  // One command line could not hold every path, so a whole answer proves the ExifTool reads were
  // split.
  ASSERT_GT(argument_bytes, static_cast<size_t>(::sysconf(_SC_ARG_MAX)));

  auto found =
      ok("search_photos", {{"roots", {folder.string()}}, {"query", query({{"persons", "smith"}})}});
  auto names = names_of(found);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
}

// ExifTool is looked for only when an XMP needle has photos left to read.
TEST(SearchWithoutExifTool, AnswersUnlessMetadataMustBeRead) {
  TempDir photos;
  write_test_image(photos / "a.jpg");
  write_test_image(photos / "b.jpg");
  CliWithoutExifTool cli;
  auto run = [&](const Json& fields) {
    return cli.invoke("search_photos",
                      {{"roots", {photos.path().string()}}, {"query", query(fields)}});
  };

  // With no needle, names and file times are enough, so ExifTool is not needed.
  auto r = run(Json::object());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto names = names_of(Json::parse(r.out));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "b.jpg"}));

  // "zzz" already leaves no photo by name, so the persons needle has nothing to read and ExifTool
  // is not looked for.
  r = run({{"text", "zzz"}, {"persons", "smith"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");

  // The persons needle alone has both photos to read, so the search fails with the locator's
  // message.
  r = run({{"persons", "smith"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(CliWithoutExifTool::error_of(r).starts_with("exiftool binary not found.")) << r.err;
}

TEST(SearchDays, OnlyYearMonthDayParses) {
  struct Case {
    const char* text;
    std::optional<int64_t> day;
  };
  // parse_search_day accepts only year-month-day, allowing single-digit months and days, and
  // checks the calendar (2023-02-29 and month 0 fail). It rejects trailing text or a time and
  // returns seconds at that day's midnight UTC, so 1969-12-31 gives -86400.
  for (const auto& c : std::vector<Case>{{"2024-05-10", kMay10},
                                         {"2024-5-9", kMay10 - 86400},
                                         {"1970-01-01", 0},
                                         {"1969-12-31", -86400},
                                         {"2024-02-29", 1709164800},
                                         {"2023-02-29", std::nullopt},
                                         {"10/05/2024", std::nullopt},
                                         {"2024-05-10 ", std::nullopt},
                                         {"2024-05-10T00:00", std::nullopt},
                                         {"2024-00-10", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(jobs::parse_search_day(c.text), c.day) << c.text;
  }
}

}  // namespace
}  // namespace tessary::testing
