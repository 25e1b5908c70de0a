// files_transfer on photos the test writes: names that never overwrite, byte copies,
// re-encodes (quality, size, which names), moves, ratings that follow.
#include <gtest/gtest.h>

#include "file_ops_fixture.h"
#include "jobs/crops.h"
#include "jobs/transfer.h"

namespace tessary::testing {
namespace {

class Transfer : public FileOpsTest {
 protected:
  // Builds the files_transfer arguments with dest fixed to dst_ and hands them to ok. The update
  // runs only for an object extra, so the default adds nothing, while an object's keys add options
  // or replace paths, dest or mode.
  Json transfer(const std::vector<std::string>& paths, const std::string& mode, Json extra = {}) {
    Json args = {{"paths", paths}, {"dest", dst_.path().string()}, {"mode", mode}};
    if (extra.is_object()) args.update(extra);
    return ok("files_transfer", args);
  }
};

TEST(TransferNames, SuffixLettersAndFreeNames) {
  // Suffixes count like spreadsheet columns with no zero digit: 26 is Z, 27 rolls over to AA, 702
  // is ZZ and 703 is AAA. For 999 = 1*676 + 12*26 + 11 the letters are A, L (12th) and K (11th),
  // giving ALK.
  const std::vector<std::pair<int, std::string>> letters = {{1, "A"},     {26, "Z"},   {27, "AA"},
                                                            {52, "AZ"},   {53, "BA"},  {702, "ZZ"},
                                                            {703, "AAA"}, {999, "ALK"}};
  for (const auto& [i, want] : letters) EXPECT_EQ(jobs::suffix_letters(i), want) << i;

  struct Case {
    std::vector<std::string> present;
    std::string name, want;
    bool renamed;
  };
  // The suffix goes before the last extension only, so archive.tar.gz becomes archive.tarA.gz. A
  // name without a dot gets it at the end, and letters already in use are skipped: A is taken, so
  // B follows.
  const std::vector<Case> cases = {
      {{}, "IMG_0001.JPG", "IMG_0001.JPG", false},
      {{"IMG_0001.JPG"}, "IMG_0001.JPG", "IMG_0001A.JPG", true},
      {{"IMG_0001.JPG", "IMG_0001A.JPG"}, "IMG_0001.JPG", "IMG_0001B.JPG", true},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tarA.gz", true},
      {{"NOTES"}, "NOTES", "NOTESA", true},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh directory, so the files written for one case cannot make a name taken
    // in the next.
    TempDir d;
    for (const auto& n : c.present) write_bytes(d / n, "x");
    auto [path, renamed] = jobs::unique_destination_path(d.path(), c.name);
    EXPECT_EQ(path, d / c.want) << c.name;
    EXPECT_EQ(renamed, c.renamed) << c.name;
  }
}

TEST_F(Transfer, AllSuffixesTakenFailsWithoutOverwriting) {
  write_bytes(src_ / "n", "new");
  write_bytes(dst_ / "n", "old");
  // With the bare name and every suffix from A to ALK present, the test expects the name search to
  // give up rather than overwrite or go on.
  for (int i = 1; i <= 999; ++i) write_bytes(dst_ / ("n" + jobs::suffix_letters(i)), "old");
  auto r = transfer({(src_ / "n").string()}, "copy");
  ASSERT_EQ(failures(r).size(), 1u);
  EXPECT_EQ(failures(r)[0]["error"], "no free file name for n in " + dst_.path().string());
  EXPECT_EQ(read_bytes(dst_ / "n"), "old");
  // 1000 is the bare name plus the 999 suffixed ones, so the new file was written under no name at
  // all.
  EXPECT_EQ(names_in(dst_.path()).size(), 1000u);
}

TEST_F(Transfer, ClashingNameGetsNextFreeSuffix) {
  const auto a = jpeg(src_ / "a.jpg");
  write_bytes(dst_ / "a.jpg", "first");
  write_bytes(dst_ / "aA.jpg", "second");
  auto r = transfer({a}, "copy");
  // renamed counts the paths that landed under a suffixed name. failed stays an empty array when
  // nothing fails.
  EXPECT_EQ(r, Json({{"total", 1},
                     {"succeeded", 1},
                     {"failed", Json::array()},
                     {"renamed", 1},
                     {"destination_folder", dst_.path().string()}}));
  EXPECT_EQ(read_bytes(dst_ / "aB.jpg"), read_bytes(a));
  EXPECT_EQ(read_bytes(dst_ / "a.jpg"), "first");
  EXPECT_EQ(read_bytes(dst_ / "aA.jpg"), "second");
}

// Shaping is switched off: applyCrops false, and zero for both maxLongEdge and jpegQuality. Even
// the JPEG is then copied byte for byte, and the 0640 mode set on notes.txt must reach the copy.
TEST_F(Transfer, CopyWithoutOptionsIsByteForByteWithPermissions) {
  const auto a = jpeg(src_ / "a.jpg", 40, 30);
  write_bytes(src_ / "IMG_1.CR2", std::string("raw\0bytes", 9));
  write_bytes(src_ / "notes.txt", "hello");
  ::chmod((src_ / "notes.txt").c_str(), 0640);
  write_bytes(src_ / "a.xmp", "<x/>");  // a sidecar is not carried
  auto r = transfer({a, (src_ / "IMG_1.CR2").string(), (src_ / "notes.txt").string()}, "copy",
                    {{"applyCrops", false}, {"maxLongEdge", 0}, {"jpegQuality", 0}});
  EXPECT_EQ(r["succeeded"], 3);
  for (const char* n : {"a.jpg", "IMG_1.CR2", "notes.txt"}) {
    EXPECT_EQ(read_bytes(dst_ / n), read_bytes(src_ / n)) << n;
  }
  EXPECT_EQ(fs::status(dst_ / "notes.txt").permissions(),
            fs::status(src_ / "notes.txt").permissions());
  // Only the three listed paths arrive. The a.xmp beside a.jpg does not.
  EXPECT_EQ(names_in(dst_.path()), (std::vector<std::string>{"IMG_1.CR2", "a.jpg", "notes.txt"}));
  EXPECT_TRUE(fs::exists(src_ / "a.jpg"));
}

TEST_F(Transfer, ReencodeQualityFromOptions) {
  const auto a = jpeg(src_ / "a.jpg", 64, 48);
  struct Case {
    Json options;
    int quality;
  };
  // jpegQuality 30 is raised to 60 and 101 is lowered to 100, while 75 is kept. maxLongEdge alone
  // still re-encodes at 92. At 2048 the limit exceeds 64x48, so the size never changes.
  const std::vector<Case> cases = {
      {{{"jpegQuality", 30}}, 60},
      {{{"jpegQuality", 101}}, 100},
      {{{"jpegQuality", 75}}, 75},
      {{{"maxLongEdge", 2048}}, 92},
  };
  for (const auto& c : cases) {
    TempDir out;
    // The arguments are built here instead of through transfer, so each case writes into its own
    // out directory and a.jpg never clashes.
    Json args = {{"paths", {a}}, {"dest", out.path().string()}, {"mode", "copy"}};
    args.update(c.options);
    auto r = ok("files_transfer", args);
    EXPECT_EQ(r["succeeded"], 1) << c.options;
    EXPECT_EQ(jpeg_quality_of(out / "a.jpg"), c.quality) << c.options;
    EXPECT_EQ(image_size(out / "a.jpg"), std::make_pair(64, 48)) << c.options;
  }
  // jpegQuality 256 is refused outright rather than lowered like 101, and the error names the
  // option.
  EXPECT_NE(
      error(
          "files_transfer",
          {{"paths", {a}}, {"dest", dst_.path().string()}, {"mode", "copy"}, {"jpegQuality", 256}})
          .find("jpegQuality"),
      std::string::npos);
}

TEST_F(Transfer, LongEdgeLimitScalesDownOnly) {
  const auto big = jpeg(src_ / "big.jpg", 900, 600);
  const auto small = jpeg(src_ / "small.jpg", 450, 300);
  auto r = transfer({big, small}, "copy", {{"maxLongEdge", 500}});
  EXPECT_EQ(r["succeeded"], 2);
  // 900x600 under a 500 limit scales by 500/900. The short edge becomes 600*500/900 = 333.3,
  // stored as 333.
  EXPECT_EQ(image_size(dst_ / "big.jpg"), std::make_pair(500, 333));
  EXPECT_EQ(image_size(dst_ / "small.jpg"), std::make_pair(450, 300));
  EXPECT_NE(read_bytes(dst_ / "small.jpg"), read_bytes(small));  // still re-encoded
  EXPECT_EQ(jpeg_quality_of(dst_ / "small.jpg"), 92);
}

// Re-encoding is chosen by extension. .JPEG (any case) and .jpe are resized 40x30 to 20x15, but
// .jfif and .CR2 are copied whole. x.jpg cannot be decoded, so it falls back to a plain copy and
// still counts as a success.
TEST_F(Transfer, OnlyJpegNamesAreReencodedAndFailuresFallBackToCopy) {
  jpeg(src_ / "p.jpg", 40, 30);
  for (const char* n : {"photo.JPEG", "p.jpe", "photo.jfif"})
    fs::copy_file(src_ / "p.jpg", src_ / n);
  const std::string upper = (src_ / "photo.JPEG").string(), jpe = (src_ / "p.jpe").string();
  write_bytes(src_ / "IMG_1.CR2", "not really raw");
  write_bytes(src_ / "x.jpg", "corrupt, not a JPEG");
  const std::vector<std::string> paths = {upper, jpe, (src_ / "photo.jfif").string(),
                                          (src_ / "IMG_1.CR2").string(), (src_ / "x.jpg").string()};
  auto r = transfer(paths, "copy", {{"maxLongEdge", 20}});
  EXPECT_EQ(r["succeeded"], 5) << r;
  EXPECT_EQ(image_size(dst_ / "photo.JPEG"), std::make_pair(20, 15));
  EXPECT_EQ(image_size(dst_ / "p.jpe"), std::make_pair(20, 15));
  for (const char* whole : {"photo.jfif", "IMG_1.CR2", "x.jpg"}) {
    EXPECT_EQ(read_bytes(dst_ / whole), read_bytes(src_ / whole)) << whole;
  }
  EXPECT_EQ(names_in(dst_.path()).size(), 5u);  // no temporary file left behind
}

TEST_F(Transfer, PathsWithoutNameAndEmptyBatch) {
  const fs::path nested = dst_ / "new" / "deeper";
  // An empty batch still creates the missing dest folders and reports zeros.
  auto r =
      ok("files_transfer", {{"paths", Json::array()}, {"dest", nested.string()}, {"mode", "copy"}});
  EXPECT_EQ(r, Json({{"total", 0},
                     {"succeeded", 0},
                     {"failed", Json::array()},
                     {"renamed", 0},
                     {"destination_folder", nested.string()}}));
  EXPECT_TRUE(fs::is_directory(nested));

  // "/", "" and a path ending in ".." have no final file name. Each fails alone in the per-path
  // list, and the call as a whole still succeeds.
  r = transfer({"/", "", (src_ / "..").string()}, "move");
  ASSERT_EQ(failures(r).size(), 3u);
  for (const auto& f : failures(r)) EXPECT_EQ(f["error"], "could not extract file name") << f;

  // Mode is matched case-sensitively, so "Copy" fails the whole call.
  EXPECT_EQ(error("files_transfer",
                  {{"paths", Json::array()}, {"dest", dst_.path().string()}, {"mode", "Copy"}}),
            "invalid mode: Copy");
}

TEST_F(Transfer, MoveIgnoresShapingAndTakesRatingNotCrop) {
  const auto a = jpeg(src_ / "a.jpg", 90, 60);
  const std::string before = read_bytes(a);
  set_rating(a, 4);
  {
    auto w = db().writer();
    jobs::set_crop(*w, a, {0.1f, 0.1f, 0.5f, 0.5f, 0});
  }
  // A move carries the file's bytes unchanged, so the crop, size limit and quality given here have
  // no effect.
  auto r = transfer({a}, "move", {{"applyCrops", true}, {"maxLongEdge", 20}, {"jpegQuality", 50}});
  EXPECT_EQ(r["succeeded"], 1);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(read_bytes(dst_ / "a.jpg"), before);
  // The rating moves with the file: only the new path holds it.
  EXPECT_EQ(ratings(), std::vector<std::string>{(dst_ / "a.jpg").string() + "|4"});
  // The crop row stays keyed to the old, now missing path.
  EXPECT_EQ(sql("SELECT file_path FROM photo_crops"), std::vector<std::string>{a});
}

TEST_F(Transfer, CopyAppliesCropAndCopiesRating) {
  const auto a = jpeg(src_ / "a.jpg", 100, 80);
  set_rating(a, 3);
  {
    auto w = db().writer();
    jobs::set_crop(*w, a, {0, 0, 0.5f, 0.5f, 0});
  }
  auto r = transfer({a}, "copy", {{"applyCrops", true}});
  EXPECT_EQ(r["succeeded"], 1);
  EXPECT_EQ(image_size(dst_ / "a.jpg"), std::make_pair(50, 40));
  // A copy leaves the source rating in place and adds one for the new path. Sorting makes the
  // expected list independent of which path string compares lower.
  std::vector<std::string> want = {(dst_ / "a.jpg").string() + "|3", a + "|3"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ratings(), want);
}

}  // namespace
}  // namespace tessary::testing
