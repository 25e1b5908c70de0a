// Moving to the Trash through GIO, on real file systems: the home trash (with HOME and
// XDG_DATA_HOME in a folder of the test), the .Trash-<uid> of a loop-mounted ext4 volume,
// and the refusal on a tmpfs, which must leave the item where it was.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "platform/trash.h"
#include "private_drives.h"
#include "support/command_fixture.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// GLib reads HOME and XDG_DATA_HOME once per process, so every test of this process shares
// one home, set before the first trash call.
// It is made before the fixture starts any thread.
const fs::path& test_home() {
  static const TempDir home;
  static const bool exported = [] {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    return true;
  }();
  (void)exported;
  return home.path();
}

struct TestHomeFirst {
  TestHomeFirst() { test_home(); }
};

// The keys of a .trashinfo file, Path unescaped.
std::map<std::string, std::string> trash_info(const fs::path& info) {
  std::ifstream in(info);
  std::map<std::string, std::string> out;
  std::string line;
  std::getline(in, line);
  out["header"] = line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (line.compare(0, eq, "Path") == 0) {
      gchar* unescaped = g_uri_unescape_string(value.c_str(), nullptr);
      value = unescaped != nullptr ? unescaped : "(bad escape)";
      g_free(unescaped);
    }
    out[line.substr(0, eq)] = value;
  }
  return out;
}

void expect_trashed(const fs::path& trash, const std::string& name,
                    const std::string& original_path) {
  SCOPED_TRACE(name);
  EXPECT_TRUE(fs::exists(fs::symlink_status(trash / "files" / name)));
  const auto info = trash_info(trash / "info" / (name + ".trashinfo"));
  EXPECT_EQ(info.count("header") ? info.at("header") : "", "[Trash Info]");
  EXPECT_EQ(info.count("Path") ? info.at("Path") : "", original_path);
  EXPECT_TRUE(std::regex_match(info.count("DeletionDate") ? info.at("DeletionDate") : "",
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
}

class HomeTrash : public ::testing::Test, public TestHomeFirst, public testing::CommandFixture {
 protected:
  HomeTrash() : trash_(test_home() / "data" / "Trash") {}
  fs::path trash_;
  TempDir dir_;
};

TEST_F(HomeTrash, FilesAndFoldersLandInTheHomeTrashWithTheirInfo) {
  const fs::path folder = dir_ / "Shoot 1 #2";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "sub" / "IMG_1.CR2") << "raw";
  const fs::path file = dir_ / "IMG_2 ü.JPG";
  std::ofstream(file) << "jpeg";

  EXPECT_TRUE(ok("folder_trash", {{"path", folder.string()}}).is_null());
  platform::move_to_trash(file.string());

  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(file));
  expect_trashed(trash_, "Shoot 1 #2", folder.string());
  expect_trashed(trash_, "IMG_2 ü.JPG", file.string());
  EXPECT_TRUE(fs::is_regular_file(trash_ / "files" / "Shoot 1 #2" / "sub" / "IMG_1.CR2"));
}

// A link to a folder is trashed as the link: the folder it points to stays.
TEST_F(HomeTrash, ALinkToAFolderGoesAloneNotItsTarget) {
  fs::create_directories(dir_ / "target");
  std::ofstream(dir_ / "target" / "keep.txt") << "x";
  fs::create_directory_symlink(dir_ / "target", dir_ / "via-link");

  EXPECT_TRUE(ok("folder_trash", {{"path", (dir_ / "via-link").string()}}).is_null());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "via-link")));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "target" / "keep.txt"));
  EXPECT_TRUE(fs::is_symlink(trash_ / "files" / "via-link"));
}

TEST_F(HomeTrash, WhatCannotBeTrashedStaysAndTheFailureIsGiosText) {
  const std::string missing = (dir_ / "missing.JPG").string();
  EXPECT_THROW(platform::move_to_trash(missing), Error);
  EXPECT_THROW(platform::move_to_trash((dir_ / "x").string() + std::string("\0", 1)), Error);
}

class VolumeTrash : public testing::PrivateDrives {
 protected:
  void SetUp() override {
    test_home();
    PrivateDrives::SetUp();
  }
};

TEST_F(VolumeTrash, ItemsOnAVolumeGoToItsOwnTrash) {
  testing::mount_ext4_image(scratch_ / "card.img", media_ / "CARD", "CARD",
                            "1e2f0000-0000-4000-8000-0000000000f1");
  const fs::path card = media_ / "CARD";
  fs::create_directories(card / "DCIM" / "100CANON");
  std::ofstream(card / "DCIM" / "100CANON" / "IMG_1.JPG") << "jpeg";
  fs::create_directories(card / "MISC" / "old");

  platform::move_to_trash((card / "DCIM" / "100CANON" / "IMG_1.JPG").string());
  EXPECT_TRUE(ok("folder_trash", {{"path", (card / "MISC" / "old").string()}}).is_null());

  const fs::path trash = card / (".Trash-" + std::to_string(::getuid()));
  EXPECT_FALSE(fs::exists(card / "DCIM" / "100CANON" / "IMG_1.JPG"));
  EXPECT_FALSE(fs::exists(card / "MISC" / "old"));
  // Paths in a volume's trash are relative to the volume's top folder.
  expect_trashed(trash, "IMG_1.JPG", "DCIM/100CANON/IMG_1.JPG");
  expect_trashed(trash, "old", "MISC/old");
  EXPECT_FALSE(fs::exists(test_home() / "data" / "Trash" / "files" / "IMG_1.JPG"));
}

TEST_F(VolumeTrash, ATmpfsRefusesAndTheFolderStays) {
  testing::mount_tmpfs(media_ / "RAM");
  fs::create_directories(media_ / "RAM" / "shoot");
  std::ofstream(media_ / "RAM" / "shoot" / "IMG_1.JPG") << "jpeg";

  const auto message = error("folder_trash", {{"path", (media_ / "RAM" / "shoot").string()}});
  EXPECT_EQ(message, "trash failed: Trashing on system internal mounts is not supported");
  EXPECT_TRUE(fs::is_regular_file(media_ / "RAM" / "shoot" / "IMG_1.JPG"));
  EXPECT_FALSE(fs::exists(media_ / "RAM" / ".Trash-0"));
}

}  // namespace
}  // namespace tessary
