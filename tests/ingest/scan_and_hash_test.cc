// The pure parts of the ingest: grouping a folder tree, the content hash, the worker count
// and paths relative to a drive.
#include <gtest/gtest.h>

#include <fstream>

#include "catalog/content_hash.h"
#include "catalog/ingest.h"
#include "catalog/photo_groups.h"
#include "core/error.h"
#include "support/temp_dir.h"

namespace tessary::catalog {
namespace {

namespace fs = std::filesystem;
using tessary::testing::TempDir;

// Parent folders are made first, so nested paths such as ".hidden/c.jpg" need one call; the
// default one-byte content keeps files non-empty.
void touch(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct Shape {
  std::string primary, secondary;
  std::vector<std::pair<std::string, std::string>> members;  // name, role
};

// lexically_relative only compares path text, so root must be spelled as the scan reports paths;
// the test therefore passes start, the link or the real folder, and the results stay free of the
// temporary folder.
std::vector<Shape> shapes(const std::vector<PhotoGroup>& groups, const fs::path& root) {
  std::vector<Shape> out;
  auto rel = [&](const std::string& p) { return fs::path(p).lexically_relative(root).string(); };
  for (const auto& g : groups) {
    Shape s{rel(g.primary), rel(g.secondary), {}};
    for (const auto& m : g.members) s.members.emplace_back(rel(m.path), m.role);
    out.push_back(std::move(s));
  }
  return out;
}

TEST(ScanPhotoGroups, GroupsSiblingsByStemAndSkipsDotNamesAndLinks) {
  TempDir dir;
  const fs::path root = dir / "card";
  touch(root / "IMG_1.CR2");
  touch(root / "img_1.JPG");
  touch(root / "IMG_1.xmp");      // not a photo
  touch(root / "a.tif");
  touch(root / "a.jpg");          // "a.jpg" < "a.tif": the first image
  touch(root / ".DS_Store");
  touch(root / "._IMG_1.CR2");    // AppleDouble junk
  touch(root / "notes.txt");
  touch(root / ".hidden/c.jpg");  // folders beginning with '.' are entered
  touch(root / "sub/IMG_1.jpg");  // another folder: another group
  touch(root / "sub/x.NEF");
  touch(root / "sub/x.dng");      // two raws: the first by name founds the group
  fs::create_symlink(root / "a.jpg", root / "link.jpg");
  fs::create_symlink(root / "sub", root / "linked-sub");
  // The root itself may be a link.
  fs::create_directory_symlink(root, dir / "card-link");

  for (const fs::path& start : {root, dir / "card-link"}) {
    auto [groups, seen] = scan_photo_groups(start.string());
    // Eight image files count; the xmp, the txt, both dot-files and both links are left out.
    EXPECT_EQ(seen, 8u) << start;
    auto got = shapes(groups, start);
    ASSERT_EQ(got.size(), 5u);
    // IMG_1.CR2 and img_1.JPG form one group despite the case difference, raw first and jpeg
    // second; a group without that pair has the same primary and secondary and every member is
    // "original".
    std::vector<Shape> want = {
        {"a.jpg", "a.jpg", {{"a.jpg", "original"}, {"a.tif", "original"}}},
        {"IMG_1.CR2", "img_1.JPG", {{"IMG_1.CR2", "raw"}, {"img_1.JPG", "jpeg"}}},
        {".hidden/c.jpg", ".hidden/c.jpg", {{".hidden/c.jpg", "original"}}},
        {"sub/IMG_1.jpg", "sub/IMG_1.jpg", {{"sub/IMG_1.jpg", "original"}}},
        {"sub/x.NEF", "sub/x.NEF", {{"sub/x.NEF", "original"}, {"sub/x.dng", "original"}}},
    };
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].primary, want[i].primary) << i;
      EXPECT_EQ(got[i].secondary, want[i].secondary) << i;
      EXPECT_EQ(got[i].members, want[i].members) << i;
    }
  }
}

// A missing folder yields an empty result rather than an error.
TEST(ScanPhotoGroups, EmptyOrMissingFolderGivesNothing) {
  TempDir dir;
  auto [groups, seen] = scan_photo_groups(dir.path().string());
  EXPECT_TRUE(groups.empty());
  EXPECT_EQ(seen, 0u);
  auto [none, zero] = scan_photo_groups((dir / "missing").string());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(zero, 0u);
}

TEST(ContentHash, Sha256OfTheBytesOrTheOpenError) {
  TempDir dir;
  touch(dir / "empty", "");
  touch(dir / "abc", "abc");
  // Larger than one read, so the pieces are joined right.
  touch(dir / "big", std::string(kHashReadSize * 2 + 3, 'a'));
  // The two fixed digests check the exact output for an empty and a three-byte file.
  EXPECT_EQ(hash_file_sha256((dir / "empty").string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_file_sha256((dir / "abc").string()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Only the length is checked: 64 hex digits for a 256-bit digest.
  EXPECT_EQ(hash_file_sha256((dir / "big").string()).size(), 64u);

  const std::string missing = (dir / "missing.jpg").string();
  try {
    hash_file_sha256(missing);
    FAIL() << "no error";
  } catch (const Error& e) {
    // The message names the operation and path; the system's error text is the chain's second
    // entry.
    EXPECT_EQ(e.message(), "open " + missing);
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[1], "No such file or directory");
  }
  // A folder opens but cannot be read.
  try {
    // Opening the folder succeeds, so the error comes from the read step instead.
    hash_file_sha256(dir.path().string());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "read");
  }
}

TEST(IngestWorkers, ProcessorsMinusTwoWithinTwoToEight) {
  // Apart from 0, which gives 4, the count is processors minus two, held between 2 and 8: 5 gives
  // 3, 3 gives 1 raised to 2, 10 gives 8 capped.
  const std::pair<unsigned, unsigned> cases[] = {{0, 4}, {1, 2}, {2, 2}, {3, 2}, {4, 2},
                                                 {5, 3}, {10, 8}, {16, 8}, {64, 8}};
  for (auto [processors, workers] : cases) {
    EXPECT_EQ(ingest_worker_count(processors), workers) << processors;
  }
}

TEST(PathOnVolume, StripsTheMountComponentWise) {
  struct Case {
    const char* path;
    const char* mount;
    const char* rel;
  } cases[] = {
      {"/media/u/CARD/DCIM/a.jpg", "/media/u/CARD", "DCIM/a.jpg"},
      {"/media/u/CARD/DCIM/a.jpg", "/media/u/CARD/", "DCIM/a.jpg"},
      {"/tmp/x/a.jpg", "/", "tmp/x/a.jpg"},
      {"/media/u/CARD2/a.jpg", "/media/u/CARD", "/media/u/CARD2/a.jpg"},  // not below
      {"/media/u/CARD/./DCIM//a.jpg", "/media/u/CARD", "DCIM/a.jpg"},
  };
  // Matching is by whole components, so CARD2 is not below CARD and comes back unchanged; a
  // trailing slash on the mount and "." or doubled slashes in the path are normalised away.
  for (const auto& c : cases) EXPECT_EQ(path_on_volume(c.path, c.mount), c.rel) << c.path;
  // A name byte that is not valid UTF-8 is replaced in the result rather than copied through.
  EXPECT_EQ(path_on_volume("/media/u/CARD/bad\xff.jpg", "/media/u/CARD"), "bad\xEF\xBF\xBD.jpg");
}

}  // namespace
}  // namespace tessary::catalog
