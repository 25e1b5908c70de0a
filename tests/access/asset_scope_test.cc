// The asset scope on real files: a home folder and a drive root made in a temporary
// folder, with symlinks and hidden names where the cases need them.
#include "access/asset_scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "access/byte_range.h"
#include "app_config.h"
#include "support/temp_dir.h"

namespace tessary::access {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Creates missing parent folders so cases can place files at any depth. The stream is a temporary,
// so it is flushed and closed before the function returns.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Maps a status to an HTTP-like code so that EXPECT_STREQ failures print a readable value; "?"
// covers a value outside the enum.
const char* name(AssetStatus s) {
  switch (s) {
    case AssetStatus::kOk:
      return "200";
    case AssetStatus::kForbidden:
      return "403";
    case AssetStatus::kNotFound:
      return "404";
    case AssetStatus::kFailed:
      return "500";
  }
  return "?";
}

// Three temporary folders serve as the home folder, a drive root and a place outside every
// pattern. The symlinks show that the decision follows the resolved target, not the text of the
// request.
TEST(AssetScope, DecidesRequestsByPatternAfterResolvingThePath) {
  TempDir home, media, outside;
  write(home / "Pictures/2024/a.jpg", "jpeg-a");
  write(home / "top.jpg", "top");
  write(media / "DRIVE/shoot/b.jpg", "jpeg-b");
  write(outside / "c.jpg", "jpeg-c");
  write(home / ".local/share/app/db.sqlite", "secret");
  write(home / "Pictures/.hidden.jpg", "hidden");
  fs::create_directories(home / "Folder");
  // link-out leads outside home, db-link.jpg points at a file under a hidden folder, and pics
  // stays inside home; only requests through pics may be served.
  fs::create_symlink(outside.path(), home / "link-out");
  fs::create_symlink(home / ".local/share/app/db.sqlite", home / "Pictures/db-link.jpg");
  fs::create_symlink(home / "Pictures", home / "pics");

  // The media pattern is an absolute path, while the home pattern uses $HOME, which the scope
  // expands from the home string given to the constructor.
  const std::string m = media.path().string() + "/**/*";
  const std::array<std::string_view, 2> patterns = {"$HOME/**/*", m};
  AssetScope scope(patterns, home.path().string());

  const std::string h = home.path().string();
  // A path spelled with ".." or "." is refused even when it would land inside home. A missing file
  // outside the patterns gives 403 rather than 404, and a folder inside home gives kFailed.
  struct Case {
    std::string path;
    AssetStatus want;
  } cases[] = {
      {h + "/Pictures/2024/a.jpg", AssetStatus::kOk},                    // home file, any depth
      {h + "/top.jpg", AssetStatus::kOk},                                // directly in home
      {media.path().string() + "/DRIVE/shoot/b.jpg", AssetStatus::kOk},  // removable media
      {outside.path().string() + "/c.jpg", AssetStatus::kForbidden},     // elsewhere in /tmp
      {"/etc/passwd", AssetStatus::kForbidden},
      {h + "/Pictures/../../" + outside.path().filename().string() + "/c.jpg",
       AssetStatus::kForbidden},  // climbs with ..
      {h + "/Pictures/./2024/a.jpg", AssetStatus::kForbidden},
      {h + "/link-out/c.jpg", AssetStatus::kForbidden},              // symlink leading out
      {h + "/Pictures/db-link.jpg", AssetStatus::kForbidden},        // symlink to a hidden file
      {h + "/pics/2024/a.jpg", AssetStatus::kOk},                    // symlink staying inside
      {h + "/.local/share/app/db.sqlite", AssetStatus::kForbidden},  // hidden folder
      {h + "/Pictures/.hidden.jpg", AssetStatus::kForbidden},        // hidden file
      {h + "/Pictures/missing.jpg", AssetStatus::kNotFound},
      {outside.path().string() + "/missing.jpg", AssetStatus::kForbidden},  // no probing outside
      {h, AssetStatus::kForbidden},                      // the home folder itself
      {h + "/Folder", AssetStatus::kFailed},             // a folder is no file
      {"Pictures/2024/a.jpg", AssetStatus::kForbidden},  // not absolute
  };
  for (const auto& c : cases) {
    OpenedAsset got = scope.open(c.path);
    // Comparing code names rather than enum values makes a mismatch print both codes together with
    // the path.
    EXPECT_STREQ(name(got.status()), name(c.want)) << c.path;
  }

  // Opening through the inner symlink must report the canonical target path and the file's byte
  // count; "jpeg-a" is 6 bytes.
  OpenedAsset ok = scope.open(h + "/pics/2024/a.jpg");
  ASSERT_EQ(ok.status(), AssetStatus::kOk);
  EXPECT_EQ(ok.size(), 6u);
  EXPECT_EQ(ok.path(), fs::canonical(home / "Pictures/2024/a.jpg").string());
  // Zero-filled and larger than the content, so after 6 bytes are read the buffer is still a
  // terminated string for EXPECT_STREQ.
  char buf[16] = {};
  // After release_fd the test owns the descriptor and closes it itself; reading from it confirms
  // that it refers to the file's contents.
  int fd = ok.release_fd();
  EXPECT_EQ(::read(fd, buf, sizeof buf), 6);
  ::close(fd);
  EXPECT_STREQ(buf, "jpeg-a");

  // The error text is the system's message for a directory opened as a file.
  EXPECT_EQ(scope.open(h + "/Folder").error(), "Is a directory");
}

// Only components below the home folder count as hidden. The home path here runs through
// ".sandbox", yet a.jpg is served while .b.jpg is still refused.
TEST(AssetScope, AHiddenNameInTheHomePathItselfIsNoObstacle) {
  TempDir base;
  write(base / ".sandbox/home/a.jpg", "x");
  write(base / ".sandbox/home/.b.jpg", "x");
  const std::array<std::string_view, 1> patterns = {"$HOME/**/*"};
  AssetScope scope(patterns, (base / ".sandbox/home").string());
  EXPECT_EQ(scope.open((base / ".sandbox/home/a.jpg").string()).status(), AssetStatus::kOk);
  EXPECT_EQ(scope.open((base / ".sandbox/home/.b.jpg").string()).status(), AssetStatus::kForbidden);
}

// The home string goes through a symlink and requests resolve into real-home, yet they still
// match. This shows the home root is compared in its resolved form.
TEST(AssetScope, HomeBehindASymlinkStillMatchesResolvedPaths) {
  TempDir base;
  write(base / "real-home/a.jpg", "x");
  fs::create_symlink(base / "real-home", base / "home");
  const std::array<std::string_view, 1> patterns = {"$HOME/**/*"};
  AssetScope scope(patterns, (base / "home").string());
  EXPECT_EQ(scope.open((base / "home/a.jpg").string()).status(), AssetStatus::kOk);
  // `matches` answers from the path alone; a path outside home is refused without any file being
  // opened.
  EXPECT_FALSE(scope.matches((base / "other/a.jpg").string()));
}

// Uses the app's configured patterns with explicit home, data and cache roots. Only `matches` is
// checked, on plain strings, so none of these paths need to exist.
TEST(AssetScope, ConfiguredPatternsAreHomeTheMountRootsAndTheAppImageFolders) {
  const std::vector<std::string_view> configured(config::kAssetScope.begin(),
                                                 config::kAssetScope.end());
  AssetScope scope(configured, AssetScope::Roots{"/home/ann",
                                                 "/home/ann/.local/share/com.morvane.tessary",
                                                 "/home/ann/.cache/com.morvane.tessary"});
  // Mount roots under /run/media, /media and /mnt are served. The bare /media folder, another
  // user's home and hidden names below any root are not.
  struct Case {
    const char* path;
    bool served;
  };
  const Case cases[] = {
      {"/home/ann/a.jpg", true},
      {"/run/media/ann/CARD/DCIM/100/IMG_1.JPG", true},
      {"/media/ann/CARD/x.jpg", true},
      {"/mnt/x.jpg", true},
      {"/media", false},
      {"/home/bob/a.jpg", false},
      {"/home/ann/.ssh/id_ed25519", false},
      {"/media/ann/CARD/.Trashes/x.jpg", false},
      // The catalog's previews, subject thumbnails and browse caches live below hidden
      // folders of the home; the database and the secrets beside them stay out.
      {"/home/ann/.local/share/com.morvane.tessary/catalog-derivatives/ab/ab12-t.jpg", true},
      {"/home/ann/.local/share/com.morvane.tessary/thumbnails/7.jpg", true},
      {"/home/ann/.cache/com.morvane.tessary/browse-thumbs/860c2fd2b99def0c.jpg", true},
      {"/home/ann/.local/share/com.morvane.tessary/morvane-local.db", false},
      {"/home/ann/.local/share/com.morvane.tessary/secrets.dat", false},
      {"/home/ann/.local/share/com.morvane.tessary/catalog-derivatives/.x/a.jpg", false},
      {"/home/ann/.cache/other-app/a.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.matches(c.path), c.served) << c.path;

  // Without a data or cache folder their patterns are dropped, not rooted at "/".
  AssetScope home_only(configured, AssetScope::Roots{"/home/ann", "", ""});
  EXPECT_FALSE(home_only.matches("/catalog-derivatives/ab/x.jpg"));
  EXPECT_FALSE(home_only.matches("/x.jpg"));
}

// Suffix ranges count from the end and clamp to the start of the file, and an end past the size is
// clamped. A start at or past the size, or a zero suffix, is unsatisfiable. Several ranges,
// reversed bounds, another unit or non-numbers fall back to the whole file.
TEST(ByteRange, ParsesTheOneRangeTheAssetSchemeHonours) {
  using K = ByteRange::Kind;
  struct Case {
    const char* header;
    std::uint64_t size;
    K kind;
    std::uint64_t first, last;
  } cases[] = {
      {"", 100, K::kWhole, 0, 0},
      {"bytes=0-9", 100, K::kPart, 0, 9},
      {"bytes=10-", 100, K::kPart, 10, 99},
      {"bytes=-5", 100, K::kPart, 95, 99},
      {"bytes=-500", 100, K::kPart, 0, 99},
      {"bytes=90-1000", 100, K::kPart, 90, 99},
      {"bytes=100-", 100, K::kUnsatisfiable, 0, 0},
      {"bytes=-0", 100, K::kUnsatisfiable, 0, 0},
      {"bytes=0-1,5-6", 100, K::kWhole, 0, 0},
      {"bytes=9-3", 100, K::kWhole, 0, 0},
      {"items=0-1", 100, K::kWhole, 0, 0},
      {"bytes=a-b", 100, K::kWhole, 0, 0},
  };
  for (const auto& c : cases) {
    ByteRange r = parse_byte_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // first and last only carry meaning for a partial range, so they are compared only then.
    if (c.kind == K::kPart) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

}  // namespace
}  // namespace tessary::access
