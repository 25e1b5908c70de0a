// Metadata reads against the real ExifTool, on JPEG, PNG, WebP and TIFF files and XMP
// sidecars written by the test, plus the pure value helpers.
#include "exif/read.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/error.h"
#include "exif/exiftool.h"
#include "support/exiftool_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/temp_dir.h"

namespace tessary::exif {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::exiftool_program;
using testing::exiftool_write;
using testing::TempDir;
using testing::write_test_image;
using Names = std::vector<std::string>;

TEST(ExifValueList, SplitsStringsAndKeepsArrayElementsWhole) {
  struct Case {
    json value;
    Names expected;
  };
  const Case cases[] = {
      {"Jane Doe, John Roe", {"Jane Doe", "John Roe"}},
      {json::array({"Jane Doe, John Roe"}), {"Jane Doe, John Roe"}},
      {" , ,a,, ", {"a"}},
      {"\xC2\xA0Jane\xE2\x80\x83", {"Jane"}},  // Unicode white space is trimmed
      {json::array({" a ", 2024, "", true, "b"}), {"a", "b"}},
      {2024, {}},
      {true, {}},
      {nullptr, {}},
      {json::object({{"a", "b"}}), {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(exif_value_list(c.value), c.expected) << c.value;
}

TEST(FirstPersonValue, TakesTheFirstNameOfAStringOrArray) {
  struct Case {
    json value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Jane Doe, John Roe", "Jane Doe"},
      {"  Jane Doe  ", "Jane Doe"},
      {", Jane Doe", ""},  // empty text, not none
      {"   ", std::nullopt},
      {"", std::nullopt},
      {json::array({" ", 7, " John Roe ", "Jane"}), "John Roe"},
      {json::array({"Jane, John"}), "Jane, John"},
      {json::array({" ", ""}), std::nullopt},
      {json::array(), std::nullopt},
      {42, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_person_value(c.value), c.expected) << c.value;
}

TEST(MatchAnswers, PairsByFileNameOnlyWhenThePairingIsUnique) {
  json answers = json::array({
      {{"SourceFile", "/card/100/IMG_1.JPG"}, {"n", 1}},
      {{"SourceFile", "/moved/IMG_2.JPG"}, {"n", 2}},
      {{"SourceFile", "/x/IMG_3.JPG"}, {"n", 3}},
      {{"SourceFile", "/y/IMG_3.JPG"}, {"n", 4}},
      {{"n", 5}},                                         // no SourceFile: the empty name
      {{"SourceFile", "/card/100/IMG_1.JPG"}, {"n", 6}},  // replaces the first
      "not an object",
  });
  Names keys = {
      "/card/100/IMG_1.JPG",   // exact (the later answer)
      "/card/101/IMG_1.JPG",   // a missing file with a repeated name gets nothing
      "/elsewhere/IMG_2.JPG",  // reported under another folder: matched by its name
      "/z/IMG_3.JPG",          // two answers share the name: nothing
      "/q/none.jpg",
  };
  auto matched = detail::match_answers(answers, keys);
  ASSERT_EQ(matched.size(), keys.size());
  ASSERT_NE(matched[0], nullptr);
  EXPECT_EQ((*matched[0])["n"], 6);
  EXPECT_EQ(matched[1], nullptr);
  ASSERT_NE(matched[2], nullptr);
  EXPECT_EQ((*matched[2])["n"], 2);
  EXPECT_EQ(matched[3], nullptr);
  EXPECT_EQ(matched[4], nullptr);

  // Two requests missing their answers and one answer of that name: no guess.
  auto two =
      detail::match_answers(json::array({{{"SourceFile", "/m/A.JPG"}}}), {"/k/A.JPG", "/l/A.JPG"});
  EXPECT_EQ(two, (std::vector<const json*>{nullptr, nullptr}));
}

// Writes a photo in the format its name's suffix gives (".jpg", ".png", …), or a new XMP
// sidecar for ".xmp", with the tags ExifTool writes from `exiftool_args`.
fs::path tagged_photo(const TempDir& dir, const std::string& name,
                      const std::vector<std::string>& exiftool_args) {
  auto path = dir / name;
  fs::create_directories(path.parent_path());
  if (path.extension() != ".xmp") write_test_image(path);
  exiftool_write(path, exiftool_args);
  return path;
}

// The same for several photos, tagged by one ExifTool process.
std::vector<std::string> tagged_photos(const TempDir& dir,
                                       const std::vector<testing::ExifToolEdit>& edits) {
  std::vector<testing::ExifToolEdit> absolute;
  std::vector<std::string> paths;
  for (const auto& e : edits) {
    auto path = dir / e.file;
    fs::create_directories(path.parent_path());
    if (path.extension() != ".xmp") write_test_image(path);
    absolute.push_back({path, e.args});
    paths.push_back(path.string());
  }
  testing::exiftool_write_each(absolute);
  return paths;
}

TEST(ReadPeopleKeywords, ReadsEveryFormatAndMergesKeywords) {
  TempDir dir;
  const std::vector<std::string> people = {"-XMP-iptcExt:PersonInImage=Jane Doe",
                                           "-XMP-iptcExt:PersonInImage=John Roe"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), people.begin(), people.end());
    return more;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Names people, keywords;
  };
  const Case cases[] = {
      {"a.jpg",
       with({"-IPTC:Keywords=a", "-IPTC:Keywords=b", "-XMP-dc:Subject=b", "-XMP-dc:Subject=c"}),
       {"Jane Doe", "John Roe"},
       {"a", "b", "c"}},
      {"a.tif",
       with({"-IPTC:Keywords=a", "-IPTC:Keywords=a"}),
       {"Jane Doe", "John Roe"},
       {"a", "a"}},
      // ExifTool prints a one-item list as a string, which splits at commas; items of a
      // longer list stay whole.
      {"a.png",
       with({"-XMP-dc:Subject=Team, Blue", "-XMP-dc:Subject=x"}),
       {"Jane Doe", "John Roe"},
       {"Team, Blue", "x"}},
      {"a.webp", with({"-XMP-dc:Subject=Red, Green"}), {"Jane Doe", "John Roe"}, {"Red", "Green"}},
      // PersonInImage present but blank: the PersonInImageName list counts.
      {"blank.jpg",
       {"-XMP-iptcExt:PersonInImage= ", "-XMP-iptcExt:PersonInImageName=Ann Poe"},
       {"Ann Poe"},
       {}},
      // A keyword ExifTool prints as a number is no text keyword.
      {"year.jpg", {"-IPTC:Keywords=2024"}, {}, {}},
      {"sidecar.xmp", with({"-XMP-dc:Subject=side"}), {"Jane Doe", "John Roe"}, {"side"}},
  };
  std::vector<testing::ExifToolEdit> edits;
  for (const auto& c : cases) edits.push_back({c.name, c.args});
  auto paths = tagged_photos(dir, edits);
  auto result = read_people_keywords(exiftool_program(), paths);
  ASSERT_EQ(result.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(result[i].path, paths[i]);
    EXPECT_EQ(result[i].people, cases[i].people) << cases[i].name;
    EXPECT_EQ(result[i].keywords, cases[i].keywords) << cases[i].name;
  }
  EXPECT_TRUE(read_people_keywords(exiftool_program(), {}).empty());
}

TEST(ReadPeopleKeywords, MissingFileGetsNothingEvenBesideASameNamedFile) {
  TempDir dir;
  auto b = tagged_photo(dir, "101/IMG_0001.JPG", {"-XMP-iptcExt:PersonInImage=Jane Doe"});
  auto c = tagged_photo(dir, "102/IMG_0001.JPG", {"-XMP-iptcExt:PersonInImage=John Roe"});
  auto missing = (dir / "100/IMG_0001.JPG").string();
  // ExifTool exits with status 1 for the missing file and still answers for the others.
  auto result = read_people_keywords(exiftool_program(), {missing, b, c});
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0].path, missing);
  EXPECT_TRUE(result[0].people.empty());
  EXPECT_EQ(result[1].people, Names{"Jane Doe"});
  EXPECT_EQ(result[2].people, Names{"John Roe"});

  // The same batch with the missing file alone beside one same-named file.
  auto pair = read_person_in_image(exiftool_program(), {missing, b.string()});
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0].person_in_image, std::nullopt);
  EXPECT_EQ(pair[1].person_in_image, "Jane Doe");
}

TEST(ReadPeopleKeywords, FileNamedLikeAnOptionIsReadAsAFile) {
  TempDir dir;
  auto dash = tagged_photo(dir, "-x.jpg", {"-XMP-dc:Subject=dash"});
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  auto result = read_people_keywords(exiftool_program(), {"-x.jpg"});
  fs::current_path(cwd);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].keywords, Names{"dash"});
}

TEST(ReadPeopleKeywords, NoJsonOrNoProgramFailsTheBatch) {
  TempDir dir;
  try {
    read_people_keywords(exiftool_program(), {(dir / "gone.jpg").string()});
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("exiftool failed (", 0), 0u) << e.full();
    EXPECT_NE(e.message().find("File not found"), std::string::npos) << e.full();
  }
  try {
    read_person_in_image(dir / "no-exiftool", {"a.jpg"});
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "spawning exiftool");
  }
}

TEST(ReadPersonInImage, GivesTheFirstNameOrNull) {
  TempDir dir;
  auto paths = tagged_photos(
      dir,
      {{"two.jpg", {"-XMP-iptcExt:PersonInImage=Jane Doe", "-XMP-iptcExt:PersonInImage=John Roe"}},
       {"name.png", {"-XMP-iptcExt:PersonInImage= ", "-XMP-iptcExt:PersonInImageName=Ann Poe"}},
       {"comma.webp", {"-XMP-iptcExt:PersonInImage=, Jane Doe"}},
       {"none.tif", {"-XMP-dc:Subject=nobody"}}});
  auto result = read_person_in_image(exiftool_program(), paths);
  ASSERT_EQ(result.size(), 4u);
  EXPECT_EQ(result[0].person_in_image, "Jane Doe");
  EXPECT_EQ(result[1].person_in_image, "Ann Poe");
  EXPECT_EQ(result[2].person_in_image, "");
  EXPECT_EQ(result[3].person_in_image, std::nullopt);
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(result[i].file_path, paths[i]);
}

TEST(ReadExifJson, ReadsGroupedTagsAsTextFromPhotosAndRawSidecars) {
  TempDir dir;
  auto jpg =
      tagged_photo(dir, "a.jpg",
                   {"-XMP-iptcExt:PersonInImage=Jane Doe", "-XMP-iptcExt:PersonInImage=John Roe",
                    "-IPTC:Keywords=2024", "-XMP-dc:Title=Final"});
  // A raw photo (TIFF content under a raw name) whose metadata lives in its sidecar.
  auto raw = tagged_photo(dir, "IMG_1.tif", {"-XMP-dc:Title=in the raw"});
  fs::rename(raw, dir / "IMG_1.CR2");
  raw = dir / "IMG_1.CR2";
  tagged_photo(dir, "IMG_1.xmp", {"-XMP-dc:Title=from the sidecar"});
  // GIFT Personality is written through the application's config.
  auto gift = exiftool_command(exiftool_program());
  for (const char* a : {"-overwrite_original", "-XMP-GettyImagesGIFT:Personality=Ann Poe", "--"})
    gift.emplace_back(a);
  gift.push_back((dir / "IMG_1.xmp").string());
  ASSERT_EQ(platform::run_process(gift, {}, {}, std::chrono::seconds(60)).exit_code, 0);

  Names tags = {"XMP-iptcExt:PersonInImage", "IPTC:Keywords", "XMP-dc:Title",
                "XMP-getty:Personality", "XMP-GettyImagesGIFT:Personality"};
  auto result = read_exif_json(exiftool_program(), {jpg.string(), raw.string()}, tags);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].path, jpg.string());
  EXPECT_EQ(result[0].tags,
            (std::map<std::string, std::string>{{"XMP-iptcExt:PersonInImage", "Jane Doe, John Roe"},
                                                {"IPTC:Keywords", "2024"},
                                                {"XMP-dc:Title", "Final"}}));
  EXPECT_EQ(result[1].path, raw.string());  // the photo's path, read from the sidecar
  // GIFT Personality is reported under ExifTool's own group name only.
  EXPECT_EQ(result[1].tags,
            (std::map<std::string, std::string>{{"XMP-dc:Title", "from the sidecar"},
                                                {"XMP-getty:Personality", "Ann Poe"}}));
  EXPECT_FALSE(result[0].error || result[1].error);
}

TEST(ReadExifJson, MissingFileFailsOnlyItselfAndEmptyInputsStartNothing) {
  TempDir dir;
  auto a = tagged_photo(dir, "101/IMG_0001.JPG", {"-XMP-dc:Title=one"});
  auto missing = (dir / "100/IMG_0001.JPG").string();
  auto result = read_exif_json(exiftool_program(), {missing, a.string()}, {"XMP-dc:Title"});
  ASSERT_EQ(result.size(), 2u);
  ASSERT_TRUE(result[0].error.has_value());
  EXPECT_EQ(result[0].error->rfind("exiftool read failed: ", 0), 0u) << *result[0].error;
  EXPECT_TRUE(result[0].tags.empty());
  EXPECT_EQ(result[1].tags, (std::map<std::string, std::string>{{"XMP-dc:Title", "one"}}));
  EXPECT_FALSE(result[1].error.has_value());

  try {
    read_exif_json(exiftool_program(), {missing}, {"XMP-dc:Title"});
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("exiftool read failed: ", 0), 0u) << e.full();
  }

  // No tags or no paths: empty maps, and no process (a missing program is never run).
  auto none = read_exif_json(dir / "no-exiftool", {"x.jpg", "y.jpg"}, {});
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[1].path, "y.jpg");
  EXPECT_TRUE(none[0].tags.empty() && none[1].tags.empty());
  EXPECT_TRUE(read_exif_json(dir / "no-exiftool", {}, {"XMP-dc:Title"}).empty());
  try {
    read_exif_json(dir / "no-exiftool", {"x.jpg"}, {"XMP-dc:Title"});
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "spawning exiftool read");
  }
}

}  // namespace
}  // namespace tessary::exif
