// Volume discovery against real mounts in a private mount namespace.
#include "platform/volumes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/mounts.h"
#include "support/temp_dir.h"

namespace tessary::platform {
namespace {

namespace fs = std::filesystem;
using tessary::testing::TempDir;

// Each test case runs in its own process (one CTest test per case), so the namespace and
// the tmpfs over the removable roots vanish with it.
class MountedVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Without a private mount namespace nothing below can be mounted, so the case is skipped, not
    // failed.
    if (!tessary::testing::enter_private_mount_namespace(&why)) GTEST_SKIP() << why;
    // Fresh, empty removable roots: /media and /mnt become tmpfs in this namespace only.
    tessary::testing::mount_tmpfs("/media");
    tessary::testing::mount_tmpfs("/mnt");
    media_ = removable_roots().front();
    fs::create_directories(media_);
  }

  fs::path media_;
  TempDir tmp_;
};

// A trailing slash and a symlink that points at a mount both count as the mount. A plain folder, a
// regular file, a missing path and the removable root folder all answer false rather than failing.
TEST_F(MountedVolumes, MountPointTable) {
  tessary::testing::mount_tmpfs(media_ / "CARD");
  fs::create_directories(tmp_ / "plain");
  std::ofstream(tmp_ / "file.jpg") << "x";
  fs::create_directory_symlink(media_ / "CARD", tmp_ / "link-to-card");
  struct Case {
    fs::path path;
    bool mount;
  } cases[] = {
      {"/", true},
      {media_ / "CARD", true},
      {media_ / "CARD/", true},
      {tmp_ / "link-to-card", true},
      {tmp_ / "plain", false},
      {tmp_ / "file.jpg", false},
      {tmp_ / "missing", false},
      {media_, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_mount_point(c.path), c.mount) << c.path;
}

// The deepest mount holding the folder under a removable root wins. Anything else, including the
// root folder itself, an unmounted card folder and paths outside the roots, falls back to "/". A
// trailing slash does not change the answer.
TEST_F(MountedVolumes, FolderBelongsToItsNearestMountBelowARemovableRoot) {
  tessary::testing::mount_tmpfs(media_ / "CARD");
  fs::create_directories(media_ / "CARD/DCIM/100CANON");
  tessary::testing::mount_tmpfs("/mnt/usb");
  struct Case {
    std::string folder, mount;
  } cases[] = {
      {(media_ / "CARD/DCIM/100CANON").string(), (media_ / "CARD").string()},
      {(media_ / "CARD").string(), (media_ / "CARD").string()},
      {(media_ / "CARD/").string(), (media_ / "CARD").string()},
      {"/mnt/usb/a", "/mnt/usb"},
      {media_.string(), "/"},
      {(media_ / "NOT-MOUNTED/DCIM").string(), "/"},
      {tmp_.path().string(), "/"},
      {"/home/me/Pictures", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(mount_for_folder(c.folder), c.mount) << c.folder;
}

TEST_F(MountedVolumes, ProbeNamesAFilesystemByUuidAndLabel) {
  // The mount folder is named EOS_DIGITAL while the filesystem label is CARD. The probe must
  // report CARD, showing the label is read from the filesystem and not from the path.
  tessary::testing::mount_ext4_image(tmp_ / "card.img", media_ / "EOS_DIGITAL", "CARD",
                                     "1e2f0000-0000-4000-8000-000000000001");
  SystemVolumeProbe probe;
  auto id = probe.identity((media_ / "EOS_DIGITAL").string());
  EXPECT_EQ(id.volume_uuid, "1e2f0000-0000-4000-8000-000000000001");
  EXPECT_EQ(id.label, "CARD");
  ASSERT_TRUE(id.total_bytes.has_value());
  // The size is checked only as a range, between 4 and 8 MiB.
  EXPECT_GT(*id.total_bytes, 4 * 1024 * 1024);
  EXPECT_LE(*id.total_bytes, 8 * 1024 * 1024);
  EXPECT_EQ(id.mount_path, (media_ / "EOS_DIGITAL").string());
}

// tmpfs carries no uuid, so the identity falls back to the path: a "path:" uuid, the last path
// component as label, and no size.
TEST_F(MountedVolumes, ProbeFallsBackToThePathWithoutAUuid) {
  tessary::testing::mount_tmpfs(media_ / "SCRATCH");
  SystemVolumeProbe probe;
  auto id = probe.identity((media_ / "SCRATCH").string());
  EXPECT_EQ(id.volume_uuid, "path:" + (media_ / "SCRATCH").string());
  EXPECT_EQ(id.label, "SCRATCH");
  EXPECT_FALSE(id.total_bytes.has_value());
}

// Only mounted entries directly under a root are listed; dot-named mounts and symlinks are skipped
// even when they lead to a mount. The result is sorted before comparing.
TEST_F(MountedVolumes, ListsMountedDrivesOnlySkippingHiddenAndLinks) {
  tessary::testing::mount_tmpfs(media_ / "B");
  tessary::testing::mount_tmpfs(media_ / ".hidden");
  fs::create_directories(media_ / "not-mounted");
  fs::create_directory_symlink("/", media_ / "root-link");
  tessary::testing::mount_tmpfs("/mnt/A");
  auto found = mounted_removable_volumes();
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{media_ / "B", "/mnt/A"}));
}

// Parsing only, with no mounts. A null label takes the mount's last component, an empty label at
// "/" becomes "Untitled", and input that is not JSON or has an empty uuid falls back to the
// "path:" uuid.
TEST(VolumeIdentity, FallbackAndFindmntAnswers) {
  auto root = fallback_volume_identity("/");
  EXPECT_EQ(root.volume_uuid, "path:/");
  EXPECT_EQ(root.label, "Internal Disk");
  auto card = fallback_volume_identity("/media/me/CARD");
  EXPECT_EQ(card.volume_uuid, "path:/media/me/CARD");
  EXPECT_EQ(card.label, "CARD");

  auto named = identity_from_findmnt(
      R"({"filesystems":[{"target":"/media/me/X","uuid":"AB-CD","label":null,"size":1}]})",
      "/media/me/X");
  EXPECT_EQ(named.volume_uuid, "AB-CD");
  EXPECT_EQ(named.label, "X") << "no label: the mount's last component";
  auto slash = identity_from_findmnt(R"({"filesystems":[{"uuid":"U","label":""}]})", "/");
  EXPECT_EQ(slash.label, "Untitled");
  EXPECT_EQ(identity_from_findmnt("not json", "/m/Y").volume_uuid, "path:/m/Y");
  EXPECT_EQ(identity_from_findmnt(R"({"filesystems":[{"uuid":""}]})", "/m/Y").volume_uuid,
            "path:/m/Y");
}

}  // namespace
}  // namespace tessary::platform
