// Single-file indexing and the root and status commands, with the real ExifTool.
#include <filesystem>
#include <fstream>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "photo_index/store.h"
#include "support/command_fixture.h"
#include "support/exiftool_fixtures.h"
#include "support/photo_fixtures.h"

namespace tessary::testing {
namespace {

// No state of its own; every call and db handle comes from CommandFixture.
class IndexStore : public ::testing::Test, public CommandFixture {};

TEST_F(IndexStore, IndexOneKeepsListsAsOneTextAndLowerCasesBeyondAscii) {
  auto jpg = home_ / "Ana.JPG";
  write_test_image(jpg);
  // Two values each for PersonInImage and Subject check that lists come back joined with ", " in
  // the order written.
  exiftool_write(jpg,
                 {"-XMP-iptcExt:PersonInImage=Ana Club", "-XMP-iptcExt:PersonInImage=Élan Team",
                  "-XMP-dc:Subject=Bänd", "-XMP-dc:Subject=Zone", "-XMP-dc:Title=ÉTÉ"});
  auto r = call("index_one", {{"filePath", jpg.string()}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["file_name"], "Ana.JPG");
  EXPECT_EQ(r.value["persons"], "Ana Club, Élan Team");
  EXPECT_EQ(r.value["keywords"], "Bänd, Zone");
  EXPECT_EQ(r.value["title"], "ÉTÉ");
  EXPECT_TRUE(r.value["headline"].is_null());
  EXPECT_EQ(r.value["file_size"], static_cast<int64_t>(std::filesystem::file_size(jpg)));
  // Copies the keys in iteration order, so the comparison checks their order and not just their
  // presence.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.value.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"file_path", "file_name", "mtime", "file_size", "capture_at",
                                      "persons", "keywords", "title", "headline", "description"}));

  auto conn = db().writer();
  // The _lc columns hold lower-cased copies; É becomes é, so lower-casing reaches beyond ASCII,
  // and a null headline leaves headline_lc null too.
  SQLite::Statement st(*conn,
                       "SELECT persons_lc, keywords_lc, title_lc, headline_lc IS NULL, "
                       "headline IS NULL FROM photo_index WHERE file_path = ?1");
  st.bind(1, jpg.string());
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(0).getString(), "ana club, élan team");
  EXPECT_EQ(st.getColumn(1).getString(), "bänd, zone");
  EXPECT_EQ(st.getColumn(2).getString(), "été");
  EXPECT_EQ(st.getColumn(3).getInt(), 1);
  EXPECT_EQ(st.getColumn(4).getInt(), 1);
}

TEST_F(IndexStore, IndexingTwiceLeavesOneRowWithTheSecondRead) {
  auto jpg = home_ / "a.jpg";
  write_test_image(jpg);
  exiftool_write(jpg, {"-XMP-dc:Title=First"});
  ASSERT_TRUE(call("index_one", {{"filePath", jpg.string()}}).ok);
  // An empty Title value removes the tag; the second read replaces the whole row, so title turns
  // null and one row remains.
  exiftool_write(jpg, {"-XMP-dc:Title=", "-XMP-dc:Description=Second"});
  auto r = call("index_one", {{"filePath", jpg.string()}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(r.value["title"].is_null());
  EXPECT_EQ(r.value["description"], "Second");
  auto status = call("index_status");
  EXPECT_EQ(status.value["total_photos"], 1);
}

TEST_F(IndexStore, MissingFileFailsWithStatAndWritesNothing) {
  auto missing = (home_ / "gone.jpg").string();
  auto r = call("index_one", {{"filePath", missing}});
  ASSERT_FALSE(r.ok);
  // The error carries the stat call and the system message.
  EXPECT_EQ(r.value, "stat " + missing + ": No such file or directory");
  EXPECT_EQ(call("index_status").value["total_photos"], 0);
}

TEST_F(IndexStore, AnyReadableFileIsIndexedAndRemovedByExactPath) {
  auto txt = home_ / "notes.txt";
  std::ofstream(txt) << "hello";
  auto r = call("index_one", {{"filePath", txt.string()}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(r.value["persons"].is_null());
  EXPECT_TRUE(r.value["capture_at"].is_null());
  // Removing a path one character longer returns null and removes nothing, so removal matches the
  // exact path, not a prefix.
  EXPECT_TRUE(call("index_remove_path", {{"filePath", txt.string() + "x"}}).value.is_null());
  EXPECT_EQ(call("index_status").value["total_photos"], 1);
  EXPECT_TRUE(call("index_remove_path", {{"filePath", txt.string()}}).ok);
  EXPECT_EQ(call("index_status").value["total_photos"], 0);
}

TEST_F(IndexStore, RawPhotoTakesItsFieldsFromTheSidecar) {
  auto raw = home_ / "IMG_1.CR2";
  // The raw file is a TIFF renamed to .CR2; its sidecar shares the stem IMG_1 with an .xmp
  // extension.
  write_test_image(home_ / "tmp.tif");
  std::filesystem::rename(home_ / "tmp.tif", raw);
  auto xmp = home_ / "IMG_1.xmp";
  exiftool_write(xmp, {"-XMP-dc:Subject=Final", "-XMP-dc:Subject=Goal"});
  auto r = call("index_one", {{"filePath", raw.string()}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["keywords"], "Final, Goal");
  // file_size is the raw file's own size, not the sidecar's.
  EXPECT_EQ(r.value["file_size"], static_cast<int64_t>(std::filesystem::file_size(raw)));
}

TEST_F(IndexStore, PromoteKeepsAnExistingRootAndStatusOrdersNewestFirst) {
  EXPECT_EQ(call("index_status").value,
            (ipc::Json{{"roots", ipc::Json::array()}, {"total_photos", 0}}));
  ASSERT_TRUE(call("index_promote_root", {{"rootPath", "/a"}}).value.is_null());
  {
    auto conn = db().writer();
    // Inserted directly with a stamp and a count, so the second promote can be seen to keep them
    // rather than reset them.
    conn->exec("INSERT INTO photo_index_roots VALUES ('/b', '2025-01-02 03:04:05', 7)");
  }
  ASSERT_TRUE(call("index_promote_root", {{"rootPath", "/b"}}).ok);
  auto s = call("index_status").value;
  ASSERT_EQ(s["roots"].size(), 2u);
  // Newest first: the stamp on /b is later than the 1970 default that promote gave /a.
  EXPECT_EQ(s["roots"][0], (ipc::Json{{"root_path", "/b"},
                                      {"last_indexed_at", "2025-01-02 03:04:05"},
                                      {"photo_count", 7}}));
  EXPECT_EQ(s["roots"][1], (ipc::Json{{"root_path", "/a"},
                                      {"last_indexed_at", "1970-01-01 00:00:00"},
                                      {"photo_count", 0}}));
}

TEST(IndexFileName, LastNormalComponentElseTheWholePath) {
  struct Case {
    // Trailing slashes and "." are skipped to the last normal name; an empty path, "/" and a path
    // ending in ".." come back whole; an invalid UTF-8 byte becomes the three bytes of the
    // replacement character.
    std::string path, name;
  } cases[] = {{"/a/b.jpg", "b.jpg"},
               {"/a/b/", "b"},
               {"", ""},
               {"/", "/"},
               {"/a/..", "/a/.."},
               {"/a/./", "a"},
               {"x\xff.jpg", "x\xEF\xBF\xBD.jpg"}};
  for (const auto& c : cases) EXPECT_EQ(photo_index::file_name_of(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace tessary::testing
