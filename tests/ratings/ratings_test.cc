// Ratings and colour labels: the stored rows, the XMP copy in images and raw sidecars (read
// back by ExifTool and Exiv2), and the import from XMP.
#include <sqlite3.h>

#include <algorithm>
#include <mutex>

#include "jobs/ratings.h"
#include "ratings/ratings_fixture.h"
#include "support/log_capture.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

using Step = std::pair<const char*, Json>;  // ("rating", 3) or ("colorLabel", "red")

// Set, read the file (or the raw photo's sidecar) with ExifTool and Exiv2, then import:
// the stored row, the tags both readers see, and the row the import leaves.
TEST_F(RatingsTest, SetValuesTravelThroughXmpAndComeBack) {
  // Each case lists the commands to send, in order, and then what should be found afterwards: the
  // rows that get returns, the tags that ExifTool and Exiv2 read from the written file, and the
  // rows left once the import has re-read that file.
  struct Case {
    std::string what;
    std::vector<Step> steps;
    // Built as rating text, colour class text and label text. An empty member means the tag must
    // be absent; the "rated twice, then labelled" case, for example, expects rating "4", class "7"
    // and label "Blue".
    XmpRatingTags xmp;
    std::optional<std::pair<int, Json>> stored;    // none: no row
    std::optional<std::pair<int, Json>> imported;  // none: the import drops the row
  };
  // The set commands store values as sent, while the XMP and the import follow their own rules.
  // Rating 7 stays 7 in the row and the tag but imports as 5. Rating -1 stays in the row but
  // writes no tag, so the import drops the row. Rating 0 with no label removes both the row and
  // the tag. The capitalised "Red" is stored but writes neither tag.
  std::vector<Case> cases{
      {"rating 3", {{"rating", 3}}, {"3", {}, {}}, {{3, nullptr}}, {{3, nullptr}}},
      {"rating 5", {{"rating", 5}}, {"5", {}, {}}, {{5, nullptr}}, {{5, nullptr}}},
      {"rating 7 imports as 5", {{"rating", 7}}, {"7", {}, {}}, {{7, nullptr}}, {{5, nullptr}}},
      {"rating -1 is stored, its tag removed", {{"rating", -1}}, {}, {{-1, nullptr}}, {}},
      {"rating 4 then 0", {{"rating", 4}, {"rating", 0}}, {}, {}, {}},
      {"label Red is stored, both tags removed",
       {{"colorLabel", "red"}, {"colorLabel", "Red"}},
       {},
       {{0, "Red"}},
       {}},
      {"rated twice, then labelled",
       {{"rating", 2}, {"rating", 4}, {"colorLabel", "blue"}},
       {"4", "7", "Blue"},
       {{4, "blue"}},
       {{4, "blue"}}},
      {"label cleared, rating kept",
       {{"rating", 3}, {"colorLabel", "red"}, {"colorLabel", nullptr}},
       {"3", {}, {}},
       {{3, nullptr}},
       {{3, nullptr}}},
  };
  // Adds one case per entry of jobs::kColorLabels. The entry at index i must write colour class i
  // + 1 and the label with its first letter upper-cased, so index 0 writes class "1". The row and
  // the import must both keep the entry unchanged.
  for (size_t i = 0; i < jobs::kColorLabels.size(); ++i) {
    const std::string name(jobs::kColorLabels[i]);
    std::string capitalised = name;
    // The shift is only right for a first letter from 'a' to 'z'.
    capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
    cases.push_back({"label " + name,
                     {{"colorLabel", name}},
                     {{}, std::to_string(i + 1), capitalised},
                     {{0, name}},
                     {{0, name}}});
  }

  // Gives every case-and-format pair its own file stem, so no run reads rows or XMP left by an
  // earlier one.
  int n = 0;
  for (const auto& c : cases) {
    // Each case runs once on a JPEG, which carries its XMP inside, and once on a DNG raw, whose
    // XMP goes to a sidecar.
    for (bool raw : {false, true}) {
      SCOPED_TRACE(c.what + (raw ? " (raw)" : " (jpeg)"));
      const std::string stem = "p" + std::to_string(n++);
      const std::string photo = raw ? dng(stem) : jpeg(stem + ".jpg");
      // Taken before any step, so the check below covers every write the steps could make to the
      // raw file.
      const FileStamp raw_before = stamp_of(photo);
      for (const auto& [key, value] : c.steps) {
        if (std::string(key) == "rating") {
          set_rating({photo}, value.get<int>());
        } else {
          set_color({photo}, value);
        }
      }
      const Json stored =
          c.stored ? Json::array({row(photo, c.stored->first, c.stored->second)}) : Json::array();
      EXPECT_EQ(get({photo}), stored);

      const std::string written = raw ? sidecar_of(photo) : photo;
      if (raw) {
        EXPECT_EQ(stamp_of(photo), raw_before) << "the raw file itself is never written";
        ASSERT_TRUE(fs::exists(written));
      }
      // Two independent parsers must both read the written XMP and agree with the expected tags.
      EXPECT_EQ(exiftool_rating_tags(written), c.xmp);
      EXPECT_EQ(exiv2_rating_tags(written), c.xmp);

      const Json imported = c.imported
                                ? Json::array({row(photo, c.imported->first, c.imported->second)})
                                : Json::array();
      // The import answers with the rows it leaves; the second get checks that this answer is what
      // the table now holds.
      EXPECT_EQ(import({photo}), imported);
      EXPECT_EQ(get({photo}), imported);
    }
  }
}

// XMP written by ExifTool itself, as another culling tool would leave it, replaces what
// the database held (a row of rating 1, label green) or removes the row.
TEST_F(RatingsTest, ImportReadsXmpWrittenByAnotherTool) {
  struct Case {
    std::string what;
    std::vector<std::string> tags;
    std::optional<std::pair<int, Json>> imported;
  };
  // A "#" after a tag name makes ExifTool write the number as given, skipping its print
  // conversion; it is used here for classes 0 and 9. The import rounds a fractional rating and
  // lets a class that names a label outrank the label. Otherwise it falls back to a trimmed,
  // lower-cased label, and it removes the row when neither tag yields anything.
  const std::vector<Case> cases{
      {"rating 4.5 rounds up", {"-XMP-xmp:Rating=4.5"}, {{5, nullptr}}},
      {"rating -1 counts as none", {"-XMP-xmp:Rating=-1"}, {}},
      {"class 6 wins over the label",
       {"-XMP-photomech:ColorClass=6", "-XMP-xmp:Label=Red"},
       {{0, "cyan"}}},
      {"class 0 falls back to the label",
       {"-XMP-photomech:ColorClass#=0", "-XMP-xmp:Label=Red", "-XMP-xmp:Rating=2"},
       {{2, "red"}}},
      {"class 9 falls back to the label, trimmed and lower-cased",
       {"-XMP-photomech:ColorClass#=9", "-XMP-xmp:Label= Purple "},
       {{0, "purple"}}},
      {"an unknown label is none", {"-XMP-xmp:Label=Magenta"}, {}},
      {"neither tag loses the row", {"-XMP-dc:Title=untagged"}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (bool raw : {false, true}) {
      SCOPED_TRACE(c.what + (raw ? " (raw)" : " (jpeg)"));
      const std::string stem = "x" + std::to_string(n++);
      const std::string photo = raw ? dng(stem) : jpeg(stem + ".jpg");
      // A raw photo's sidecar, as the other tool made it.
      if (raw) exiftool_write(photo, {"-o", sidecar_of(photo)});
      // Once the sidecar copy exists, the case's tags go into the sidecar for a raw photo and into
      // the JPEG otherwise.
      exiftool_write(raw ? sidecar_of(photo) : photo, c.tags);
      // Every run starts from a row of rating 1 and label green. Each expected result therefore
      // shows that the import replaced or deleted these values rather than merging with them.
      exec("INSERT INTO photo_ratings (file_path, rating, color_label) VALUES ('" + photo +
           "', 1, 'green')");
      const Json imported = c.imported
                                ? Json::array({row(photo, c.imported->first, c.imported->second)})
                                : Json::array();
      EXPECT_EQ(import({photo}), imported);
    }
  }
}

// A file ExifTool cannot read keeps its row; the others of the same run are imported.
TEST_F(RatingsTest, ImportKeepsTheRowOfAFileItCannotRead) {
  // gone is a path with no file behind it. Its row (4, red) must come back unchanged, while the
  // same import still stores the rating 3 that rated carries. Here the answer follows the order
  // the paths were given.
  const std::string rated = jpeg("rated.jpg");
  exiftool_write(rated, {"-XMP-xmp:Rating=3"});
  const std::string gone = (photos_ / "gone.jpg").string();
  exec("INSERT INTO photo_ratings (file_path, rating, color_label) VALUES ('" + gone +
       "', 4, 'red')");
  EXPECT_EQ(import({gone, rated}), Json::array({row(gone, 4, "red"), row(rated, 3, nullptr)}));
}

// A row exists only while it carries a rating or a label.
TEST_F(RatingsTest, RowsLiveWhileTheyCarrySomething) {
  // Each step sends one command and lists the rows expected after it as "path|rating|label", with
  // <null> for a NULL column.
  const std::string p = jpeg("a.jpg");
  struct Step {
    const char* key;
    Json value;
    std::vector<std::string> rows;
  };
  // Rating 0 removes a row only when no label is left, and clearing the label removes it only when
  // the rating is 0. An empty-string label still counts as carrying something and is stored as "".
  // A rating of 9 is stored without clamping.
  const std::vector<Step> steps{
      {"rating", 3, {p + "|3|<null>"}},      {"rating", 0, {}},
      {"colorLabel", "red", {p + "|0|red"}}, {"rating", 0, {p + "|0|red"}},
      {"colorLabel", nullptr, {}},           {"rating", 4, {p + "|4|<null>"}},
      {"colorLabel", "", {p + "|4|"}},       {"colorLabel", nullptr, {p + "|4|<null>"}},
      {"rating", 9, {p + "|9|<null>"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " " + s.value.dump());
    if (std::string(s.key) == "rating") {
      set_rating({p}, s.value.get<int>());
    } else {
      set_color({p}, s.value);
    }
    EXPECT_EQ(rows(), s.rows);
  }
  // An absent label clears as null does.
  EXPECT_EQ(ok("ratings_set_color_batch", {{"paths", {p}}}), nullptr);
  EXPECT_EQ(rows(), std::vector<std::string>{p + "|9|<null>"});
}

// Empty path lists must touch no row. A rating of 0 and a null label, which could otherwise delete
// rows, leave /x/a.jpg as it was, and get and import answer with empty arrays.
TEST_F(RatingsTest, EmptyBatchesChangeNothing) {
  exec("INSERT INTO photo_ratings (file_path, rating) VALUES ('/x/a.jpg', 2)");
  EXPECT_EQ(ok("ratings_set_rating_batch", {{"paths", Json::array()}, {"rating", 0}}), nullptr);
  EXPECT_EQ(ok("ratings_set_color_batch", {{"paths", Json::array()}, {"colorLabel", nullptr}}),
            nullptr);
  EXPECT_EQ(get({}), Json::array());
  EXPECT_EQ(import({}), Json::array());
  EXPECT_EQ(rows(), std::vector<std::string>{"/x/a.jpg|2|<null>"});
}

// One refused statement rolls the whole batch back, and no photo is written.
TEST_F(RatingsTest, AFailingStatementChangesNoRowAndWritesNoXmp) {
  // a and b have rows; c has none but carries XMP rating 5 and label Green, so the import would
  // create a row for it. b sits in the middle of every batch, so the refusal happens within the
  // same batch as the work on a and c.
  const std::string a = jpeg("a.jpg"), b = jpeg("b.jpg"), c = jpeg("c.jpg");
  exiftool_write(c, {"-XMP-xmp:Rating=5", "-XMP-xmp:Label=Green"});
  exec("INSERT INTO photo_ratings (file_path, rating, color_label) VALUES ('" + a +
       "', 2, 'green'), ('" + b + "', 1, NULL)");
  // One trigger per statement kind. A DELETE trigger can only see OLD, while the others test NEW,
  // so any change to b's row raises the same error text.
  for (const char* when : {"INSERT", "UPDATE", "DELETE"}) {
    exec(std::string("CREATE TRIGGER refuse_b_") + when + " BEFORE " + when +
         " ON photo_ratings WHEN " + (std::string(when) == "DELETE" ? "OLD" : "NEW") +
         ".file_path LIKE '%/b.jpg' BEGIN SELECT RAISE(ABORT, 'b.jpg refused'); END");
  }
  // Snapshots of the rows and of the three files' stamps, taken before any command; each command
  // below must leave both exactly as found.
  const auto before = rows();
  const std::vector<FileStamp> stamps{stamp_of(a), stamp_of(b), stamp_of(c)};
  struct Case {
    const char* command;
    Json args;
  };
  const std::vector<std::string> batch{a, b, c};
  // The commands cover an inserting or updating rating, a deleting rating of 0, a label, a cleared
  // label and the import.
  for (const auto& k :
       {Case{"ratings_set_rating_batch", {{"paths", batch}, {"rating", 4}}},
        Case{"ratings_set_rating_batch", {{"paths", batch}, {"rating", 0}}},
        Case{"ratings_set_color_batch", {{"paths", batch}, {"colorLabel", "red"}}},
        Case{"ratings_set_color_batch", {{"paths", batch}, {"colorLabel", nullptr}}},
        Case{"ratings_import_from_xmp", {{"paths", batch}}}}) {
    SCOPED_TRACE(std::string(k.command) + " " + k.args.dump());
    EXPECT_EQ(error(k.command, k.args), "b.jpg refused");
    EXPECT_EQ(rows(), before);
    EXPECT_EQ((std::vector<FileStamp>{stamp_of(a), stamp_of(b), stamp_of(c)}), stamps);
  }
  // c's tags are the ones written before the run, so no command wrote XMP to it.
  EXPECT_EQ(exiftool_rating_tags(c), (XmpRatingTags{"5", {}, "Green"}));
}

// 1,200 paths are read in statements of 500, 500 and 200 placeholders, and the rows of
// all three come back.
TEST_F(RatingsTest, LargeReadsGoInStatementsOfFiveHundred) {
  // Rows exist only for the first and last path of each 500-path chunk, so a chunk lost or cut
  // short would show up as a missing row.
  std::vector<std::string> paths;
  for (int i = 0; i < 1200; ++i) paths.push_back("/shoot/IMG_" + std::to_string(i) + ".jpg");
  for (int i : {0, 499, 500, 999, 1000, 1199}) {
    exec("INSERT INTO photo_ratings (file_path, rating) VALUES ('" + paths[i] + "', " +
         std::to_string(i % 9 + 1) + ")");
  }

  // The callback runs on whichever thread executes the statement, so the list of placeholder
  // counts is guarded by a mutex.
  struct Trace {
    std::mutex mu;
    std::vector<size_t> placeholders;
  } trace;
  // With SQLITE_TRACE_STMT, SQLite passes the unexpanded SQL text as the last argument. Counting
  // '?' in it therefore gives the number of bound paths, and statements other than the ratings
  // lookup are skipped.
  auto on_statement = [](unsigned, void* ctx, void*, void* sql) -> int {
    std::string text(static_cast<const char*>(sql));
    if (text.find("FROM photo_ratings WHERE file_path IN (") == std::string::npos) return 0;
    auto* t = static_cast<Trace*>(ctx);
    std::lock_guard lock(t->mu);
    t->placeholders.push_back(static_cast<size_t>(std::count(text.begin(), text.end(), '?')));
    return 0;
  };
  // Hooked on the writer connection, so only statements run on that connection are counted.
  sqlite3_trace_v2(db().writer()->getHandle(), SQLITE_TRACE_STMT, on_statement, &trace);
  const Json got = get(paths);
  // Unhooked before trace leaves scope, so no later statement calls back into it.
  sqlite3_trace_v2(db().writer()->getHandle(), 0, nullptr, nullptr);

  EXPECT_EQ(trace.placeholders, (std::vector<size_t>{500, 500, 200}));
  std::vector<std::string> found;
  // The answer's order is not checked, so both lists are sorted before comparing.
  for (const auto& r : got) found.push_back(r["file_path"].get<std::string>());
  std::sort(found.begin(), found.end());
  std::vector<std::string> expected{paths[0],   paths[499],  paths[500],
                                    paths[999], paths[1000], paths[1199]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

// The database stays the reference: a photo that cannot be written is logged with its
// reason, and the command succeeds.
TEST_F(RatingsTest, PhotosThatCannotBeWrittenAreLogged) {
  // notes.txt has an extension the XMP writer refuses, gone.jpg does not exist, and only good.jpg
  // can take XMP.
  const std::string good = jpeg("good.jpg");
  const std::string text = (photos_ / "notes.txt").string();
  const std::string gone = (photos_ / "gone.jpg").string();
  LogCapture log("tessary_desktop_lib::commands::processing");
  set_rating({text, gone, good}, 2);
  // All three paths get a row even though two of the photos cannot be written.
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_EQ(exiftool_rating_tags(good), (XmpRatingTags{"2", {}, {}}));
  EXPECT_TRUE(
      log.has_line("warning XMP sync failed for " + text + ": unsupported extension: " + text))
      << log.text();
  // For the missing file only the prefix is checked, since the reason text comes from the failed
  // write.
  EXPECT_NE(log.text().find("warning XMP sync failed for " + gone + ": "), std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("XMP sync failed for " + good), std::string::npos) << log.text();
}

// Each case pairs bad arguments with the decoder's full error text. They are a missing key,
// 4294967296 (2^32, beyond a 32-bit signed integer), a number where a label string is expected,
// and a single string where a path list is expected.
TEST_F(RatingsTest, ArgumentsAreChecked) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  for (const auto& c : {
           Case{"ratings_set_rating_batch",
                {{"paths", {"/a.jpg"}}},
                "invalid args `rating` for command `ratings_set_rating_batch`: command "
                "ratings_set_rating_batch missing required key rating"},
           Case{"ratings_set_rating_batch",
                {{"paths", {"/a.jpg"}}, {"rating", 4294967296LL}},
                "invalid args `rating` for command `ratings_set_rating_batch`: invalid value: "
                "integer `4294967296`, expected i32"},
           Case{"ratings_set_color_batch",
                {{"paths", {"/a.jpg"}}, {"colorLabel", 2}},
                "invalid args `colorLabel` for command `ratings_set_color_batch`: invalid type: "
                "integer `2`, expected a string"},
           Case{"ratings_get_batch",
                {{"paths", "/a.jpg"}},
                "invalid args `paths` for command `ratings_get_batch`: invalid type: string "
                "\"/a.jpg\", expected a sequence"},
       }) {
    EXPECT_EQ(error(c.command, c.args), c.error) << c.command << " " << c.args;
  }
  EXPECT_TRUE(rows().empty());
}

// Without ExifTool the sets still commit and answer null, logging why XMP was skipped;
// the import fails with the locator's message.
TEST(RatingsWithoutExifTool, SetsCommitAndImportFails) {
  TempDir photos;
  const std::string p = (photos / "a.jpg").string();
  write_test_image(p);
  CliWithoutExifTool cli;

  auto r = cli.invoke("ratings_set_rating_batch", {{"paths", {p}}, {"rating", 3}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A set answers null, printed with a newline, even though the XMP write was skipped.
  EXPECT_EQ(r.out, "null\n");
  EXPECT_NE(r.err.find("rating XMP sync skipped (no exiftool): exiftool binary not found."),
            std::string::npos)
      << r.err;

  r = cli.invoke("ratings_set_color_batch", {{"paths", {p}}, {"colorLabel", "red"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  EXPECT_NE(r.err.find("color XMP sync skipped (no exiftool): exiftool binary not found."),
            std::string::npos)
      << r.err;

  r = cli.invoke("ratings_get_batch", {{"paths", {p}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out),
            Json::array({{{"file_path", p}, {"rating", 3}, {"color_label", "red"}}}));

  // The import cannot work without reading XMP, so it exits with 1, and the photo is left with no
  // rating tags.
  r = cli.invoke("ratings_import_from_xmp", {{"paths", {p}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(CliWithoutExifTool::error_of(r).starts_with("exiftool binary not found.")) << r.err;
  EXPECT_EQ(exiftool_rating_tags(p), XmpRatingTags{});
}

// imported_rating trims the text, accepts a leading plus and parses exponents. Halves round up
// (2.5 to 3, 4.5 to 5), and results are clamped to 0 to 5 (7 to 5, -1 to 0). Anything that is not
// wholly a number, such as "nan", "+-2", "3 stars", "" or no text, gives 0.
TEST(ImportedValues, RatingTextsAreRoundedAndClamped) {
  struct Case {
    std::optional<std::string> text;
    int rating;
  };
  for (const auto& c : std::vector<Case>{{"3", 3},
                                         {"4.5", 5},
                                         {"2.5", 3},
                                         {"7", 5},
                                         {"-1", 0},
                                         {" 4 ", 4},
                                         {"+2", 2},
                                         {"+-2", 0},
                                         {"1e0", 1},
                                         {"abc", 0},
                                         {"3 stars", 0},
                                         {"", 0},
                                         {"nan", 0},
                                         {std::nullopt, 0}}) {
    EXPECT_EQ(jobs::imported_rating(c.text), c.rating) << c.text.value_or("<none>");
  }
}

// A trimmed integer class that names a label wins over the label, so 6 gives cyan even beside Red.
// Otherwise the label is trimmed, lower-cased and kept only if known. "6.0" is not an integer
// class, so "YELLOW" is used instead; "-2" or "Magenta" alone give no label.
TEST(ImportedValues, ColourClassComesBeforeTheLabel) {
  struct Case {
    std::optional<std::string> color_class, label;
    std::optional<std::string> imported;
  };
  for (const auto& c : std::vector<Case>{{"6", "Red", "cyan"},
                                         {" 8 ", {}, "trash"},
                                         {"+1", {}, "green"},
                                         {"0", "Red", "red"},
                                         {"9", " Purple ", "purple"},
                                         {"6.0", "YELLOW", "yellow"},
                                         {"-2", {}, {}},
                                         {{}, "Magenta", {}},
                                         {{}, {}, {}}}) {
    EXPECT_EQ(jobs::imported_label(c.color_class, c.label), c.imported)
        << c.color_class.value_or("<none>") << " / " << c.label.value_or("<none>");
  }
}

}  // namespace
}  // namespace tessary::testing
