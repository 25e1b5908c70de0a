// files_ingest, files_ingest_check, files_rename_batch and files_move_to_trash on files the
// test writes, with the real ExifTool and GIO's Trash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "file_ops_fixture.h"
#include "ratings/ratings_fixture.h"

namespace tessary::testing {
namespace {

// GLib reads HOME and XDG_DATA_HOME once per process: one home for every test here, set
// before the fixture starts any thread.
const fs::path& test_home() {
  // A function-local static, so the folder is made on the first call and lives until the process
  // ends; every test here sees the same home and the same Trash inside it.
  static const TempDir home;
  // The lambda runs once, when the static is first initialised, so HOME and XDG_DATA_HOME are
  // overwritten once and later calls only return the path.
  static const bool exported = [] {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    return true;
  }();
  (void)exported;
  return home.path();
}

// Ingest names this base before FileOpsTest, and bases are built in the order they are declared,
// so the environment is set before FileOpsTest and its CommandFixture are constructed.
struct TestHomeFirst {
  TestHomeFirst() { test_home(); }
};

class Ingest : public TestHomeFirst, public FileOpsTest {
 protected:
  // Builds one files_ingest request and hands it to ok(). An empty dest stands for dst_, and the
  // defaults are copy mode with no sidecar tags and no overwrite.
  Json ingest(const std::vector<std::string>& paths, const std::vector<std::string>& names,
              const std::string& mode = "copy", bool apply_xmp = false, bool overwrite = false,
              const std::string& dest = {}) {
    return ok("files_ingest", {{"paths", paths},
                               {"targetNames", names},
                               {"dest", dest.empty() ? dst_.path().string() : dest},
                               {"mode", mode},
                               {"applyXmp", apply_xmp},
                               {"xmpOverwrite", overwrite}});
  }

  // A tag as ExifTool reads it ("" when absent).
 public:
  // Public so that IngestWithoutExifTool, which is not an Ingest test, can read tags with it.
  // ExifTool's -s3 prints only the value, and "--" keeps a file name that starts with '-' from
  // being read as an option. Trailing newlines are stripped.
  static std::string exiftool_tag(const fs::path& file, const std::string& tag) {
    auto r =
        platform::run_process({exiftool_program().string(), "-s3", "-" + tag, "--", file.string()});
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // A key as Exiv2 reads it ("" when absent).
 protected:
  // A second reader for the same tags. Exiv2 prints the value with its qualifiers, so a
  // language-alternative title comes back with its lang="x-default" prefix (see the Title check in
  // the move test).
  static std::string exiv2_value(const fs::path& file, const std::string& key) {
    auto r = platform::run_process({"exiv2", "-Pv", "-K", key, file.string()});
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

// Each of the three requests is rejected as a whole, before any file is touched, so the never
// folder must still be missing at the end.
TEST_F(Ingest, LengthMismatchAndBadModeCreateNothing) {
  const fs::path dest = dst_ / "never";
  write_bytes(src_ / "a.jpg", "a");
  const std::vector<std::string> three = {(src_ / "a.jpg").string(), "b", "c"};
  auto e = error("files_ingest", {{"paths", three},
                                  {"targetNames", {"x.jpg", "y.jpg"}},
                                  {"dest", dest.string()},
                                  {"mode", "copy"},
                                  {"applyXmp", false},
                                  {"xmpOverwrite", false}});
  // Three paths against two names fail with both counts in the text.
  EXPECT_EQ(e, "ingest: sources (3) and target_names (2) length mismatch");
  e = error("files_ingest", {{"paths", {three[0]}},
                             {"targetNames", {"x.jpg"}},
                             {"dest", dest.string()},
                             {"mode", "MOVE"},
                             {"applyXmp", false},
                             {"xmpOverwrite", false}});
  // Modes are matched case-sensitively, so "MOVE" is rejected.
  EXPECT_EQ(e, "invalid mode: MOVE");
  EXPECT_FALSE(fs::exists(dest));
  // With applyXmp left out, only the presence of the key's name in the message is checked.
  EXPECT_NE(error("files_ingest", {{"paths", {three[0]}},
                                   {"targetNames", {"x.jpg"}},
                                   {"dest", dest.string()},
                                   {"mode", "copy"},
                                   {"xmpOverwrite", false}})
                .find("applyXmp"),
            std::string::npos);
}

TEST_F(Ingest, TargetNames) {
  struct Case {
    std::string name;
    std::string error;   // empty: ingested
    std::string landed;  // relative to dest
  };
  // Names with an embedded NUL are built with an explicit length so the NUL survives;
  // "x\0/../y.jpg" is 11 characters. Safe names are normalised: "season//./game2/c.jpg" lands at
  // season/game2/c.jpg.
  const std::vector<Case> cases = {
      {"../x.jpg", "unsafe path in target name: ../x.jpg", ""},
      {"/x.jpg", "unsafe path in target name: /x.jpg", ""},
      {"a/../../x.jpg", "unsafe path in target name: a/../../x.jpg", ""},
      {std::string("x\0/../y.jpg", 11),
       "unsafe path in target name: " + std::string("x\0/../y.jpg", 11), ""},
      {std::string("ok\0.jpg", 7), "unsafe path in target name: " + std::string("ok\0.jpg", 7), ""},
      {"", "empty target name: ", ""},
      {".", "empty target name: .", ""},
      {"././/.", "empty target name: ././/.", ""},
      {"./a.jpg", "", "a.jpg"},
      {"season/game1/b.jpg", "", "season/game1/b.jpg"},
      {"season//./game2/c.jpg", "", "season/game2/c.jpg"},
  };
  // Every case ingests into the same dst_. The names that succeed all land in different places, so
  // they do not collide.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(src_ / "p.jpg", "photo");
    auto r = ingest({(src_ / "p.jpg").string()}, {c.name});
    if (c.error.empty()) {
      EXPECT_EQ(r["succeeded"], 1) << r;
      EXPECT_EQ(read_bytes(dst_ / c.landed), "photo");
    } else {
      ASSERT_EQ(failures(r).size(), 1u) << r;
      EXPECT_EQ(failures(r)[0]["error"], c.error);
    }
  }
  // ../x.jpg and a/../../x.jpg would have put an x.jpg at this spot if they had been followed.
  EXPECT_FALSE(fs::exists(dst_.path().parent_path() / "x.jpg"));
  EXPECT_FALSE(fs::exists(src_ / "y.jpg"));
}

// A name whose path runs through a link that leaves dst_ is refused, even when the rest of the
// path (deeper/) does not exist yet. outside must stay empty.
TEST_F(Ingest, LinkInsideDestPointingOutsideIsRefused) {
  TempDir outside;
  fs::create_directory_symlink(outside.path(), dst_ / "escape");
  write_bytes(src_ / "p.jpg", "photo");
  auto r = ingest({(src_ / "p.jpg").string(), (src_ / "p.jpg").string()},
                  {"escape/p.jpg", "escape/deeper/p.jpg"});
  ASSERT_EQ(failures(r).size(), 2u) << r;
  EXPECT_EQ(failures(r)[0]["error"], "unsafe path in target name: escape/p.jpg");
  EXPECT_EQ(failures(r)[1]["error"], "unsafe path in target name: escape/deeper/p.jpg");
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A link that stays inside is a folder like any other.
  fs::create_directory(dst_ / "real");
  // This link resolves to a folder inside dst_, so writing through it is accepted.
  fs::create_directory_symlink(dst_ / "real", dst_ / "alias");
  r = ingest({(src_ / "p.jpg").string()}, {"alias/p.jpg"});
  EXPECT_EQ(r["succeeded"], 1) << r;
  EXPECT_EQ(read_bytes(dst_ / "real" / "p.jpg"), "photo");
}

// dst_ already has IMG_1.CR2, so the copy takes the suffix A. Its sidecar gets the same new stem,
// IMG_1A.xmp. In copy mode the source sidecar stays.
TEST_F(Ingest, RawSidecarFollowsSuffixAndNeverReplaces) {
  write_bytes(src_ / "IMG_1.CR2", "raw");
  write_bytes(src_ / "IMG_1.xmp", "<sidecar/>");
  write_bytes(dst_ / "IMG_1.CR2", "older raw");
  auto r = ingest({(src_ / "IMG_1.CR2").string()}, {"IMG_1.CR2"}, "copy", true);
  EXPECT_EQ(r["succeeded"], 1);
  EXPECT_EQ(r["renamed"], 1);
  EXPECT_EQ(read_bytes(dst_ / "IMG_1A.CR2"), "raw");
  EXPECT_EQ(read_bytes(dst_ / "IMG_1A.xmp"), "<sidecar/>");
  EXPECT_EQ(read_bytes(src_ / "IMG_1.xmp"), "<sidecar/>");

  // The next copy lands as IMG_1B.CR2; an IMG_1B.xmp already there stays untouched.
  write_bytes(dst_ / "IMG_1B.xmp", "someone else's");
  // IMG_1.CR2 and IMG_1A.CR2 are both taken now, so the raw becomes IMG_1B.CR2. IMG_1B.xmp exists,
  // so the sidecar is not written over, and because it was not copied, the move leaves it at the
  // source too.
  r = ingest({(src_ / "IMG_1.CR2").string()}, {"IMG_1.CR2"}, "move", true);
  EXPECT_EQ(r["succeeded"], 1);
  EXPECT_EQ(read_bytes(dst_ / "IMG_1B.CR2"), "raw");
  EXPECT_EQ(read_bytes(dst_ / "IMG_1B.xmp"), "someone else's");
  EXPECT_EQ(read_bytes(src_ / "IMG_1.xmp"), "<sidecar/>");  // not copied: not deleted
}

TEST_F(Ingest, RawRenamedInItsOwnFolderKeepsSidecar) {
  write_bytes(src_ / "IMG_1.CR2", "raw");
  write_bytes(src_ / "IMG_1.xmp", "<sidecar/>");
  // dest is the source's own folder. The raw keeps its stem IMG_1, so IMG_1.xmp still pairs with
  // it and stays where it is.
  auto r = ingest({(src_ / "IMG_1.CR2").string()}, {"IMG_1.DNG"}, "move", true, false,
                  src_.path().string());
  EXPECT_EQ(r["succeeded"], 1);
  EXPECT_EQ(names_in(src_.path()), (std::vector<std::string>{"IMG_1.DNG", "IMG_1.xmp"}));
}

// Move with applyXmp and xmpOverwrite. The file's own tags are cleared, the sidecar's tags are
// written, the sidecar is deleted after the move, and photo_index gets one row at the new path
// with the sidecar's title.
TEST_F(Ingest, MoveAppliesSidecarTagsIndexesAndRemovesSidecar) {
  const auto a = jpeg(src_ / "a.jpg");
  exiftool_write(
      a, {"-XMP-dc:Title=From the camera", "-XMP-dc:Subject=old", "-IPTC:Keywords=old-iptc"});
  exiftool_write(src_ / "a.xmp",
                 {"-XMP-dc:Title=From the sidecar", "-XMP-iptcExt:PersonInImage=Ada Lane"});
  auto r = ingest({a}, {"game/a.jpg"}, "move", true, true);
  EXPECT_EQ(r["succeeded"], 1) << r;
  const fs::path moved = dst_ / "game" / "a.jpg";
  EXPECT_EQ(exiftool_tag(moved, "XMP-dc:Title"), "From the sidecar");
  // A second reader confirms the sidecar title is really in the file.
  EXPECT_EQ(exiv2_value(moved, "Xmp.dc.title"), "lang=\"x-default\" From the sidecar");
  EXPECT_EQ(exiftool_tag(moved, "XMP-iptcExt:PersonInImage"), "Ada Lane");
  EXPECT_EQ(exiftool_tag(moved, "XMP-dc:Subject"), "");  // cleared first
  EXPECT_EQ(exiftool_tag(moved, "IPTC:Keywords"), "");
  EXPECT_FALSE(fs::exists(src_ / "a.xmp"));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(sql("SELECT file_path || '|' || IFNULL(title, '') FROM photo_index"),
            std::vector<std::string>{moved.string() + "|From the sidecar"});
}

// Copy without overwrite merges: the sidecar (in the a.jpg.xmp form) adds the Title, and the
// file's Subject is kept. The source photo and its sidecar are left unchanged.
TEST_F(Ingest, CopyMergesSidecarWithoutOverwrite) {
  const auto a = jpeg(src_ / "a.jpg");
  exiftool_write(a, {"-XMP-dc:Subject=kept"});
  exiftool_write(src_ / "a.jpg.xmp", {"-XMP-dc:Title=Sidecar title"});
  auto r = ingest({a}, {"a.jpg"}, "copy", true, false);
  EXPECT_EQ(r["succeeded"], 1) << r;
  EXPECT_EQ(exiftool_tag(dst_ / "a.jpg", "XMP-dc:Title"), "Sidecar title");
  EXPECT_EQ(exiftool_tag(dst_ / "a.jpg", "XMP-dc:Subject"), "kept");
  EXPECT_TRUE(fs::exists(src_ / "a.jpg.xmp"));
  EXPECT_EQ(exiftool_tag(a, "XMP-dc:Title"), "");  // the source is not written
}

// A plain test that runs the command through CliWithoutExifTool, so ExifTool cannot be found. The
// ingest still succeeds for both photos, and only the sidecar step is skipped.
TEST(IngestWithoutExifTool, WarnsOnceAndHandlesNoSidecar) {
  TempDir src, dst;
  write_test_image(src / "a.jpg");
  write_test_image(src / "b.jpg");
  exiftool_write(src / "a.xmp", {"-XMP-dc:Title=Sidecar"});
  CliWithoutExifTool cli;
  auto r =
      cli.invoke("files_ingest", {{"paths", {(src / "a.jpg").string(), (src / "b.jpg").string()}},
                                  {"targetNames", {"a.jpg", "b.jpg"}},
                                  {"dest", dst.path().string()},
                                  {"mode", "move"},
                                  {"applyXmp", true},
                                  {"xmpOverwrite", true}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["succeeded"], 2);
  const std::string warning =
      "ingest: apply_xmp requested but exiftool missing: exiftool binary not found.";
  const auto first = r.err.find(warning);
  EXPECT_NE(first, std::string::npos) << r.err;
  // A second search starting just past the first match finds nothing, so the warning is printed
  // once for the whole batch, not once per photo.
  EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << r.err;
  EXPECT_EQ(names_in(src.path()), std::vector<std::string>{"a.xmp"});  // the sidecar stays
  EXPECT_EQ(names_in(dst.path()), (std::vector<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_EQ(Ingest::exiftool_tag(dst / "a.jpg", "XMP-dc:Title"), "");
}

// The result holds the indexes of the target names already taken under dest. b.jpg gives {1};
// sub/c.jpg and b.jpg give {0, 2}, while "x" is free. A dest that does not exist gives an empty
// array, not an error.
TEST_F(Ingest, CheckReportsTakenNames) {
  write_bytes(dst_ / "b.jpg", "b");
  fs::create_directory(dst_ / "sub");
  write_bytes(dst_ / "sub" / "c.jpg", "c");
  EXPECT_EQ(ok("files_ingest_check",
               {{"dest", dst_.path().string()}, {"targetNames", {"a.jpg", "b.jpg"}}}),
            Json({1}));
  EXPECT_EQ(ok("files_ingest_check",
               {{"dest", dst_.path().string()}, {"targetNames", {"sub/c.jpg", "x", "b.jpg"}}}),
            Json({0, 2}));
  EXPECT_EQ(ok("files_ingest_check", {{"dest", (dst_ / "none").string()}, {"targetNames", {"a"}}}),
            Json::array());
}

// Each target name is resolved in its source's own folder. a.jpg to a.jpg succeeds with no rename.
// b.jpg to taken.jpg becomes takenA.jpg, and its rating moves with it. The other three fail, and
// their failures are listed in input order.
TEST_F(Ingest, RenameBatch) {
  write_bytes(src_ / "a.jpg", "a");
  write_bytes(src_ / "b.jpg", "b");
  write_bytes(src_ / "c.jpg", "c");
  write_bytes(src_ / "taken.jpg", "taken");
  set_rating((src_ / "b.jpg").string(), 5);
  auto r = ok("files_rename_batch",
              {{"paths",
                {(src_ / "a.jpg").string(), (src_ / "b.jpg").string(), (src_ / "c.jpg").string(),
                 "/", (src_ / "missing.jpg").string()}},
               {"targetNames", {"a.jpg", "taken.jpg", "../c.jpg", "x.jpg", "y.jpg"}}});
  EXPECT_EQ(r["total"], 5);
  EXPECT_EQ(r["succeeded"], 2);
  EXPECT_EQ(r["renamed"], 1);
  EXPECT_EQ(r["destination_folder"], src_.path().string());
  ASSERT_EQ(failures(r).size(), 3u) << r;
  EXPECT_EQ(failures(r)[0]["error"], "unsafe path in target name: ../c.jpg");
  EXPECT_EQ(failures(r)[1]["error"], "source has no parent directory");
  EXPECT_EQ(failures(r)[2]["error"], "No such file or directory (os error 2)");
  EXPECT_EQ(names_in(src_.path()),
            (std::vector<std::string>{"a.jpg", "c.jpg", "taken.jpg", "takenA.jpg"}));
  EXPECT_EQ(read_bytes(src_ / "takenA.jpg"), "b");
  EXPECT_EQ(read_bytes(src_ / "taken.jpg"), "taken");
  EXPECT_EQ(ratings(), std::vector<std::string>{(src_ / "takenA.jpg").string() + "|5"});

  // A length mismatch fails the whole command instead of listing per-item failures.
  EXPECT_EQ(error("files_rename_batch", {{"paths", {"a"}}, {"targetNames", Json::array()}}),
            "rename_batch: sources (1) and target_names (0) length mismatch");
}

// Each file's content is its own name, so reading the trashed copies shows which file landed under
// which name.
TEST_F(Ingest, TrashTakesRawSidecarsAlong) {
  // The home trash lives on the test home's drive: put the photos there too.
  const fs::path dir = test_home() / "card";
  fs::create_directories(dir);
  for (const char* n : {"IMG_1.CR2", "IMG_1.xmp", "IMG_1.CR2.xmp", "IMG_2.jpg", "IMG_2.xmp"})
    write_bytes(dir / n, n);
  auto r = ok("files_move_to_trash", {{"paths",
                                       {(dir / "IMG_1.CR2").string(), (dir / "IMG_2.jpg").string(),
                                        (dir / "gone.CR2").string()}}});
  // Here "failed" is a count, and total counts only the paths asked for; sidecars taken along are
  // not counted.
  EXPECT_EQ(r["total"], 3);
  EXPECT_EQ(r["succeeded"], 2);
  EXPECT_EQ(r["failed"], 1);
  // There is one outcome per requested path, in request order; the missing gone.CR2 is the third.
  ASSERT_EQ(r["outcomes"].size(), 3u);
  EXPECT_EQ(
      r["outcomes"][0],
      Json({{"source_path", (dir / "IMG_1.CR2").string()}, {"ok", true}, {"error", nullptr}}));
  EXPECT_FALSE(r["outcomes"][2]["ok"].get<bool>());
  EXPECT_TRUE(r["outcomes"][2]["error"].is_string());
  // A JPEG's sidecar stays: only raw photos take theirs along.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"IMG_2.xmp"});
  const fs::path files = test_home() / "data" / "Trash" / "files";
  for (const char* n : {"IMG_1.CR2", "IMG_1.xmp", "IMG_1.CR2.xmp", "IMG_2.jpg"})
    EXPECT_EQ(read_bytes(files / n), n) << n;
}

}  // namespace
}  // namespace tessary::testing
