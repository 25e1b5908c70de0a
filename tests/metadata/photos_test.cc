// Reading chosen tags from photos and writing tag assignments into them, then the photo
// index and the catalog brought up to date.
#include <filesystem>
#include <fstream>

#include "catalog/content_hash.h"
#include "metadata/metadata_fixture.h"
#include "support/log_capture.h"

namespace tessary::testing {
namespace {

constexpr std::string_view kLogTarget = "tessary_desktop_lib::commands::metadata";

using MetadataRead = MetadataCommands;
using MetadataApply = MetadataCommands;

// With an empty tag list each path still gets a row, with an empty tags object and in the order
// given; because neither file exists, an ok answer shows that no ExifTool read ran.
TEST_F(MetadataRead, NoTagsMeansNoRunAndEmptyRows) {
  // Files that do not exist: an ExifTool run would fail the whole read.
  const std::string a = (photos_ / "gone-a.jpg").string();
  const std::string b = (photos_ / "gone-b.CR3").string();
  auto rows = ok("metadata_read_for_photos", {{"filePaths", {a, b}}, {"tags", Json::array()}});
  EXPECT_EQ(rows, Json::parse(R"([{"file_path":")" + a + R"(","tags":{}},{"file_path":")" + b +
                              R"(","tags":{}}])"));
  // The opposite edge: no files but some tags gives an empty array, not an error.
  EXPECT_EQ(ok("metadata_read_for_photos", {{"filePaths", Json::array()}, {"tags", {"Rating"}}}),
            Json::array());
}

TEST_F(MetadataRead, ListsJoinNumbersAsTextAndBareNamesAnswerQualified) {
  // Keywords gets two items, the second holding a comma, and Rating is written as a number.
  auto jpg = photo(photos_ / "a.jpg", {"-IPTC:Keywords=red", "-IPTC:Keywords=blue, green",
                                       "-XMP-xmp:Rating=4", "-XMP-dc:Title=Final"});
  // Rating and Title are asked for by bare name but answered under their group-qualified keys;
  // Label, which the photo lacks, is left out instead of being returned as null.
  auto rows = ok("metadata_read_for_photos",
                 {{"filePaths", {jpg}}, {"tags", {"IPTC:Keywords", "Rating", "Title", "Label"}}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["file_path"], jpg);
  // Member order is not part of the answer.
  EXPECT_EQ(nlohmann::json::parse(rows[0]["tags"].dump()),
            nlohmann::json::parse(R"({"IPTC:Keywords":"red, blue, green",
                                      "XMP-xmp:Rating":"4","XMP-dc:Title":"Final"})"));
}

TEST_F(MetadataRead, RawPhotoIsReadThroughItsSidecarWhenThereIsOne) {
  struct Case {
    const char* sidecar;  // beside IMG_0001.CR3, or none
    const char* title;    // what the read answers
  };
  // A null sidecar means no XMP file is written, so the title must come from the raw file itself.
  const Case cases[] = {
      {"IMG_0001.xmp", "from stem sidecar"},
      {"IMG_0001.CR3.xmp", "from name sidecar"},
      {nullptr, "from raw"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh TempDir, so a sidecar from an earlier case cannot answer for a later
    // one.
    TempDir dir;
    // The photo is made under a .jpg name and then renamed, so the file under the raw name carries
    // a title of its own to fall back on.
    auto raw = photo(dir / "IMG_0001.CR3.jpg", {"-XMP-dc:Title=from raw"});
    fs::rename(raw, dir / "IMG_0001.CR3");
    // Brought up to date because the path returned by photo still names the file before the
    // rename.
    raw = (dir / "IMG_0001.CR3").string();
    if (c.sidecar) exiftool_write(dir / c.sidecar, {std::string("-XMP-dc:Title=") + c.title});
    auto rows = ok("metadata_read_for_photos", {{"filePaths", {raw}}, {"tags", {"XMP-dc:Title"}}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["file_path"], raw);
    // The streamed title labels which case failed.
    EXPECT_EQ(rows[0]["tags"], Json({{"XMP-dc:Title", c.title}})) << c.title;
  }
  // Both sidecars: the stem's wins.
  TempDir dir;
  auto raw = (dir / "IMG_0001.CR3").string();
  // Both sidecar names exist at once here, and the stem's title wins over the name's.
  fs::copy_file(photo(dir / "x.jpg", {"-XMP-dc:Title=from raw"}), raw);
  exiftool_write(dir / "IMG_0001.xmp", {"-XMP-dc:Title=stem"});
  exiftool_write(dir / "IMG_0001.CR3.xmp", {"-XMP-dc:Title=name"});
  // The bare "Title" is again answered under the qualified key.
  EXPECT_EQ(ok("metadata_read_for_photos", {{"filePaths", {raw}}, {"tags", {"Title"}}})[0]["tags"],
            Json({{"XMP-dc:Title", "stem"}}));
}

TEST_F(MetadataRead, AMissingFileLeavesTheOthersTagsAndIsLogged) {
  auto a = photo(photos_ / "a.jpg", {"-XMP-dc:Title=A"});
  auto b = photo(photos_ / "b.jpg", {"-XMP-dc:Title=B"});
  // This path is never created, so its read fails between two reads that succeed.
  const std::string gone = (photos_ / "gone.jpg").string();
  LogCapture log(kLogTarget);
  auto rows = ok("metadata_read_for_photos", {{"filePaths", {a, gone, b}}, {"tags", {"Title"}}});
  ASSERT_EQ(rows.size(), 3u);
  // Rows keep their input positions: the missing file keeps its slot, holding an empty object.
  EXPECT_EQ(rows[0], Json({{"file_path", a}, {"tags", {{"XMP-dc:Title", "A"}}}}));
  EXPECT_EQ(rows[1], Json({{"file_path", gone}, {"tags", Json::object()}}));
  EXPECT_EQ(rows[2], Json({{"file_path", b}, {"tags", {{"XMP-dc:Title", "B"}}}}));
  // Matched with find rather than a whole line, because ExifTool's own message follows the prefix.
  EXPECT_NE(log.text().find("warning metadata_read_for_photos: no tags for " + gone +
                            ": exiftool read failed: "),
            std::string::npos)
      << log.text();

  // Nothing answered at all: the read fails with ExifTool's message.
  auto e = error("metadata_read_for_photos", {{"filePaths", {gone}}, {"tags", {"Title"}}});
  // The read only fails as a whole when no file answered; the message begins with ExifTool's text.
  EXPECT_TRUE(e.starts_with("exiftool read failed: Error: File not found")) << e;
}

TEST_F(MetadataRead, HostileTagNamesAreRefusedBeforeExifToolRuns) {
  auto jpg = photo(photos_ / "a.jpg", {"-XMP-dc:Title=A"});
  // The canary would be deleted if the unlink expression ever reached ExifTool as an -if
  // condition.
  const fs::path canary = photos_ / "canary.txt";
  std::ofstream(canary) << "alive";
  const std::string unlink = "unlink '" + canary.string() + "'";
  // Each entry pairs a tag list with the name the error quotes; only the first refused name is
  // reported, so {"Title", "-if"} names "-if", and in {"if", unlink} the bare "if" passes while
  // the expression is refused.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"-if", unlink}, "-if"},
      {{"Title", "-if"}, "-if"},
      {{"if", unlink}, unlink},
      {{"Comment<"}, "Comment<"},
      {{"-w", "%d%f.txt"}, "-w"},
      {{"Title##"}, "Title##"},
      {{""}, ""},
  };
  for (const auto& [tags, bad] : refused) {
    EXPECT_EQ(error("metadata_read_for_photos", {{"filePaths", {jpg}}, {"tags", tags}}),
              "invalid tag name: " + bad);
  }
  // Names that look like options are read as tags of that name.
  auto rows = ok("metadata_read_for_photos", {{"filePaths", {jpg}}, {"tags", {"if", "1", "p"}}});
  EXPECT_EQ(rows[0]["tags"], Json::object());
  EXPECT_TRUE(fs::exists(canary));
  // Only the photo and the canary remain, so nothing such as the -w output file was created.
  EXPECT_EQ(listing(photos_.path()), (std::set<std::string>{jpg, canary.string()}));
}

TEST_F(MetadataApply, WritesEachPhotoAndRefreshesOnlyThoseWritten) {
  const fs::path root = photos_ / "shoot";
  // Only a.jpg gets a capture date; its capture_at is checked later to show the write left it
  // alone.
  write_tree(root, {{"a.jpg", 30, "2024:05:06 07:08:09"}, {"b.jpg", 31}});
  ingest_ok(root);
  const std::string jpg = (root / "a.jpg").string();
  const std::string untouched = (root / "b.jpg").string();
  const std::string mov = (root / "clip.mov").string();
  // A file whose extension the apply command refuses, so one failure sits among the results.
  std::ofstream(mov) << "not a photo";
  const std::string raw = (root / "IMG_7.CR3").string();
  // The raw copy holds JPEG bytes; its bytes are kept so the test can show that writes go to a
  // sidecar, never into the raw.
  fs::copy_file(jpg, raw);
  const std::string raw_bytes = read_bytes(raw);
  // Every file gets an index row, including the two that will not be written, so their rows can be
  // shown to stay.
  for (const auto& p : {jpg, untouched, mov, raw})
    ASSERT_TRUE(call("index_one", {{"filePath", p}}).ok);
  // Rows not refreshed afterwards keep the old indexed_at stamp checked below.
  age_index();
  const int64_t a = asset_id(jpg), b = asset_id(untouched);
  const AssetRow a_before = asset_row(a), b_before = asset_row(b);

  // Title is a single value, while Keywords with list true has "red, blue" split into separate
  // items.
  auto results = ok("metadata_apply",
                    {{"filePaths", {jpg, mov, raw}},
                     {"fields",
                      {{{"tag", "XMP-dc:Title"}, {"value", "Final"}, {"list", false}},
                       {{"tag", "IPTC:Keywords"}, {"value", "red, blue"}, {"list", true}}}}});
  // Results follow the input order; the refused file carries its path in the error and does not
  // stop the others.
  EXPECT_EQ(results, Json::parse(R"([{"file_path":")" + jpg + R"(","ok":true,"error":null},
      {"file_path":")" + mov + R"(","ok":false,"error":"unsupported extension: )" +
                                 mov + R"("},
      {"file_path":")" + raw + R"(","ok":true,"error":null}])"));

  // The files: the JPEG in place, the raw through its sidecar (keywords as XMP subjects).
  EXPECT_EQ(exiv2_value(jpg, "Xmp.dc.title"), "lang=\"x-default\" Final");
  // Two IPTC keywords, shown one per line, confirm the list was split.
  EXPECT_EQ(exiv2_value(jpg, "Iptc.Application2.Keywords"), "red\nblue");
  // The sidecar takes the stem name, not IMG_7.CR3.xmp.
  const fs::path sidecar = root / "IMG_7.xmp";
  EXPECT_EQ(exiv2_value(sidecar, "Xmp.dc.title"), "lang=\"x-default\" Final");
  EXPECT_EQ(exiv2_count(sidecar, "Xmp.dc.subject"), "2");
  EXPECT_EQ(read_bytes(raw), raw_bytes);

  // The index: rows of the photos written change, the others stay.
  EXPECT_EQ(index_row(jpg)->title, "Final");
  EXPECT_EQ(index_row(raw)->title, "Final");
  EXPECT_EQ(index_row(raw)->keywords, "red, blue");
  // The refused file and the file never passed in both keep the aged stamp, so only written photos
  // were re-indexed.
  EXPECT_EQ(index_row(mov)->indexed_at, "2000-01-01 00:00:00");
  EXPECT_EQ(index_row(untouched)->indexed_at, "2000-01-01 00:00:00");

  // The catalog: the rewritten JPEG's content hash follows the file.
  EXPECT_NE(asset_row(a).content_hash, a_before.content_hash);
  // The new hash equals a fresh hash of the file, so the catalog follows the rewrite while keeping
  // the capture date.
  EXPECT_EQ(asset_row(a).content_hash, catalog::hash_file_sha256(jpg));
  EXPECT_EQ(asset_row(a).capture_at, a_before.capture_at);
  EXPECT_EQ(asset_row(b).content_hash, b_before.content_hash);
}

TEST_F(MetadataApply, NoFieldsReportsEveryPhotoOkAndStillRefreshes) {
  const fs::path root = photos_ / "shoot";
  write_tree(root, {{"a.jpg", 30}});
  ingest_ok(root);
  const std::string jpg = (root / "a.jpg").string();
  const int64_t a = asset_id(jpg);
  // Written behind the application's back: the catalog's hash is stale, no index row.
  exiftool_write(jpg, {"-XMP-dc:Title=Outside"});
  const std::string gone = (root / "gone.jpg").string();
  const std::string mov = (root / "clip.mov").string();

  LogCapture log(kLogTarget);
  // With no fields nothing is written, yet the listed files are still refreshed.
  auto results = ok("metadata_apply", {{"filePaths", {jpg, gone, mov}}, {"fields", Json::array()}});
  ASSERT_EQ(results.size(), 3u);
  // Even the missing and unsupported paths report ok, because no write ran that could fail.
  for (const auto& r : results) EXPECT_EQ(r["ok"], true) << r;  // nothing ran to fail
  EXPECT_EQ(index_row(jpg)->title, "Outside");
  EXPECT_EQ(asset_row(a).content_hash, catalog::hash_file_sha256(jpg));
  // The missing file shows up only as a logged stat failure from its re-index.
  EXPECT_TRUE(log.has_line("warning metadata_apply: re-index failed for " + gone + ": stat " +
                           gone + ": No such file or directory"))
      << log.text();
}

TEST_F(MetadataApply, RefreshFailuresAreLoggedAndTheResultsStand) {
  auto jpg = photo(photos_ / "a.jpg");
  {
    auto conn = db().writer();
    conn->exec("DROP TABLE photo_index; DROP TABLE cat_file_instances;");
  }
  LogCapture log(kLogTarget);
  auto results = ok("metadata_apply",
                    {{"filePaths", {jpg}},
                     {"fields", {{{"tag", "XMP-dc:Title"}, {"value", "T"}, {"list", false}}}}});
  // Refresh failures do not turn into result errors: the write succeeded and is reported ok.
  EXPECT_EQ(results, Json::parse(R"([{"file_path":")" + jpg + R"(","ok":true,"error":null}])"));
  EXPECT_EQ(exiv2_value(jpg, "Xmp.dc.title"), "lang=\"x-default\" T");
  // The index failure is logged per file with its path, while the catalog failure below carries no
  // path.
  EXPECT_TRUE(log.has_line("warning metadata_apply: re-index failed for " + jpg +
                           ": no such table: photo_index"))
      << log.text();
  EXPECT_TRUE(
      log.has_line("warning metadata_apply: catalog refresh failed: no such table: "
                   "cat_file_instances"))
      << log.text();
}

TEST_F(MetadataApply, ArgumentAndTagErrors) {
  auto jpg = photo(photos_ / "a.jpg");
  const auto before = read_bytes(jpg);
  // A field without list is an argument error for the whole call, not a per-photo result.
  EXPECT_EQ(error("metadata_apply",
                  {{"filePaths", {jpg}}, {"fields", {{{"tag", "XMP-dc:Title"}, {"value", "x"}}}}}),
            "invalid args `fields` for command `metadata_apply`: missing field `list`");
  // A tag that would rename the file is refused per photo, and the answer is still ok.
  auto results = ok("metadata_apply",
                    {{"filePaths", {jpg}},
                     {"fields", {{{"tag", "FileName"}, {"value", "moved.jpg"}, {"list", false}}}}});
  EXPECT_EQ(results[0]["error"], "invalid tag name: FileName");
  EXPECT_EQ(read_bytes(jpg), before);
  // The bytes are unchanged and no moved.jpg exists, so nothing was renamed.
  EXPECT_EQ(listing(photos_.path()), (std::set<std::string>{jpg}));
}

}  // namespace
}  // namespace tessary::testing
