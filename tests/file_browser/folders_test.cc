// folder_create, folder_rename and folder_move on real folders: each check with its
// message, in order, and what the successful ones leave behind; a move between two file
// systems (a tmpfs and the disk) in a private mount namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "jobs/folders.h"
#include "private_drives.h"
#include "support/command_fixture.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::CommandFixture;
using testing::TempDir;

// /p with the folders a, a/b, dest and other/a, the file file.txt and a dangling link.
class Folders : public ::testing::Test, public CommandFixture {
 protected:
  // The constructor runs after dir_ is built, because dir_ is declared before p_. It then lays out
  // the whole tree, so every test starts from the same folders, file and link.
  Folders() : p_((dir_ / "p").string()) {
    fs::create_directories(dir_ / "p" / "a" / "b");
    fs::create_directories(dir_ / "p" / "dest");
    fs::create_directories(dir_ / "p" / "other" / "a");
    // The file holds one byte. It serves both as a path that is no folder and as a name that is
    // already taken.
    std::ofstream(dir_ / "p" / "file.txt") << "x";
    // The link points at p/gone, which is never made. fs::exists follows links and would report it
    // missing, yet the commands still treat "dangling" as a name in use and as no folder.
    fs::create_symlink(dir_ / "p" / "gone", dir_ / "p" / "dangling");
  }

  struct Case {
    std::string first, second;  // the command's two arguments
    // The exact error text the call must return.
    std::string message;
  };

  // The cases run one after another against the same tree, so each case sees what the earlier ones
  // left. The streamed command and arguments identify which case failed.
  void expect_errors(const char* command, const char* first_key, const char* second_key,
                     const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      EXPECT_EQ(error(command, {{first_key, c.first}, {second_key, c.second}}), c.message)
          << command << "(" << c.first << ", " << c.second << ")";
    }
  }

  TempDir dir_;
  const std::string p_;
};

// The first case has both a file as parent and an empty name, and it gets the parent error. So the
// parent is checked before the name, and the name cases below run with a valid parent.
TEST_F(Folders, CreateChecksInOrder) {
  const std::string file = p_ + "/file.txt";
  expect_errors("folder_create", "parentPath", "name",
                {
                    {file, "", "parent is not a directory: " + file},
                    {p_ + "/missing", "x", "parent is not a directory: " + p_ + "/missing"},
                    {"", "x", "parent is not a directory: "},
                    {p_, "  \t ", "folder name is required"},
                    {p_, "\u00a0\u3000", "folder name is required"},
                    {p_, "a/b", "folder name cannot contain slashes"},
                    {p_, "a\\b", "folder name cannot contain slashes"},
                    {p_, " / ", "folder name cannot contain slashes"},
                    {p_, " .. ", "folder name cannot be '.' or '..'"},
                    {p_, ".", "folder name cannot be '.' or '..'"},
                    {p_, "file.txt", "a file or folder named file.txt already exists here"},
                    {p_, "  a ", "a file or folder named a already exists here"},
                    {p_, "dangling", "a file or folder named dangling already exists here"},
                });
  // Refusals create nothing: four of the refused calls asked for "x".
  EXPECT_FALSE(fs::exists(dir_ / "p" / "x"));

  // Blanks are trimmed from both ends ("  Finals  " becomes "Finals"), and the reply is the new
  // folder's path.
  EXPECT_EQ(ok("folder_create", {{"parentPath", p_}, {"name", "  Finals  "}}), p_ + "/Finals");
  EXPECT_TRUE(fs::is_directory(dir_ / "p" / "Finals"));
  // A parent ending in "/" gets no second slash. The leading ideographic space is trimmed as well,
  // so the reply is p_ + "/Séance".
  EXPECT_EQ(ok("folder_create", {{"parentPath", p_ + "/"}, {"name", "\u3000Séance"}}),
            p_ + "/Séance");
  EXPECT_TRUE(fs::is_directory(dir_ / "p" / "Séance"));
  // A NUL byte would cut the name short at the system call.
  EXPECT_EQ(error("folder_create", {{"parentPath", p_}, {"name", std::string("n\0x", 3)}}),
            "create_dir failed: file name contained an unexpected NUL byte");
}

// file.txt with an empty name fails on the path, so the path check comes first. "/" passes the
// name checks and then fails for lack of a parent, before any lookup for an existing name.
TEST_F(Folders, RenameChecksInOrder) {
  const std::string a = p_ + "/a";
  expect_errors("folder_rename", "path", "newName",
                {
                    {p_ + "/file.txt", "", "not a directory: " + p_ + "/file.txt"},
                    {p_ + "/dangling", "x", "not a directory: " + p_ + "/dangling"},
                    {a, " ", "new name is required"},
                    {a, "x/y", "folder name cannot contain slashes"},
                    {a, "..", "folder name cannot be '.' or '..'"},
                    {"/", "x", "folder has no parent"},
                    {a, " a", "a file or folder named a already exists here"},
                    {a, "file.txt", "a file or folder named file.txt already exists here"},
                    {a, "dest", "a file or folder named dest already exists here"},
                });
  // After nine refusals, a and its child are still in place.
  EXPECT_TRUE(fs::is_directory(dir_ / "p" / "a" / "b"));

  EXPECT_EQ(ok("folder_rename", {{"path", a}, {"newName", " Renamed "}}), p_ + "/Renamed");
  EXPECT_TRUE(fs::is_directory(dir_ / "p" / "Renamed" / "b"));
  EXPECT_FALSE(fs::exists(dir_ / "p" / "a"));
  // A trailing slash names the same folder.
  EXPECT_EQ(ok("folder_rename", {{"path", p_ + "/Renamed/"}, {"newName", "a"}}), p_ + "/a");
  // Renaming back through "Renamed/" restores the tree the later tests expect.
  EXPECT_TRUE(fs::is_directory(dir_ / "p" / "a" / "b"));
}

// Paths are compared component by component after dropping "." and extra slashes. So p_, p_ + "/"
// and p_ + "//./" all name the folder that a is already in. "a/b/.." and "/" end in no usable
// name, so they are refused before the destination comparisons.
TEST_F(Folders, MoveChecksInOrderComparingComponents) {
  const std::string a = p_ + "/a";
  expect_errors("folder_move", "path", "destParent",
                {
                    {p_ + "/file.txt", p_ + "/dest", "not a directory: " + p_ + "/file.txt"},
                    {a, p_ + "/file.txt", "destination is not a directory: " + p_ + "/file.txt"},
                    {a, p_ + "/missing", "destination is not a directory: " + p_ + "/missing"},
                    {a + "/b/..", p_ + "/dest", "folder has no name"},
                    {"/", p_ + "/dest", "folder has no name"},
                    {a, p_, "already in that folder"},
                    {a, p_ + "/", "already in that folder"},
                    {a + "/", p_ + "//./", "already in that folder"},
                    {a, a, "can't move a folder into itself or a subfolder of itself"},
                    {a, a + "/b", "can't move a folder into itself or a subfolder of itself"},
                    {a, a + "/./b/", "can't move a folder into itself or a subfolder of itself"},
                    {a, p_ + "/other", "a file or folder named a already exists there"},
                });
  // No refused move touched a or its child.
  EXPECT_TRUE(fs::is_directory(dir_ / "p" / "a" / "b"));

  // "ab" beside "a" is no subfolder of it: components, not text, are compared.
  fs::create_directories(dir_ / "p" / "ab");
  // The destination is "ab", whose text begins with "a" but which is not inside it, so the move
  // goes ahead. It also takes b out of a before a itself moves.
  EXPECT_EQ(ok("folder_move", {{"path", a + "/b"}, {"destParent", p_ + "/ab"}}), p_ + "/ab/b");
  // A destination with a trailing slash still gives a single slash in the returned path.
  EXPECT_EQ(ok("folder_move", {{"path", a}, {"destParent", p_ + "/dest/"}}), p_ + "/dest/a");
  EXPECT_TRUE(fs::is_directory(dir_ / "p" / "dest" / "a"));
  EXPECT_FALSE(fs::exists(dir_ / "p" / "a"));
}

TEST_F(Folders, TrashRefusesWhatIsNoFolder) {
  // A file, a dangling link and a missing path all get the same refusal, with the path as given.
  for (const std::string& path : {p_ + "/file.txt", p_ + "/dangling", p_ + "/missing"}) {
    EXPECT_EQ(error("folder_trash", {{"path", path}}), "not a directory: " + path);
  }
  // The refused trash left the file where it was.
  EXPECT_TRUE(fs::exists(dir_ / "p" / "file.txt"));
}

// The check for an existing name comes before the rename; an empty folder that appears in
// between must still not be replaced, as a plain rename(2) would do.
TEST_F(Folders, RenameNeverReplacesWhatAppearedAtTheTarget) {
  // An empty folder is the one thing a plain directory rename(2) would replace, so it is the real
  // test of "no replace".
  fs::create_directories(dir_ / "p" / "late");
  std::ofstream(dir_ / "p" / "a" / "keep.txt") << "x";
  // The call reports an errno value rather than a message: EEXIST when the target is taken, 0 on
  // success.
  EXPECT_EQ(jobs::rename_no_replace(p_ + "/a", p_ + "/late"), EEXIST);
  // A regular file in the way gives the same EEXIST.
  EXPECT_EQ(jobs::rename_no_replace(p_ + "/a", p_ + "/file.txt"), EEXIST);
  // Neither the source with its new file nor either target changed.
  EXPECT_TRUE(fs::exists(dir_ / "p" / "a" / "keep.txt"));
  EXPECT_TRUE(fs::is_directory(dir_ / "p" / "late"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "p" / "file.txt"));
  EXPECT_EQ(jobs::rename_no_replace(p_ + "/a", p_ + "/new"), 0);
  // With a free target, the folder moves with its contents.
  EXPECT_TRUE(fs::exists(dir_ / "p" / "new" / "keep.txt"));
}

using FolderAcrossDrives = testing::PrivateDrives;

// The tmpfs mounted under media_ is a separate file system from scratch_, which is on the disk.
TEST_F(FolderAcrossDrives, MoveToAnotherDriveIsRefusedAndChangesNothing) {
  testing::mount_tmpfs(media_ / "CARD");
  fs::create_directories(media_ / "CARD" / "shoot");
  std::ofstream(media_ / "CARD" / "shoot" / "IMG_1.JPG") << "jpeg";
  const std::string disk = scratch_.path().string();

  // The move is refused with this text, not attempted.
  EXPECT_EQ(
      error("folder_move", {{"path", (media_ / "CARD" / "shoot").string()}, {"destParent", disk}}),
      "can't move across drives yet — copy it manually in Finder instead");
  // Nothing was removed from the card, and nothing was created on the disk.
  EXPECT_TRUE(fs::is_regular_file(media_ / "CARD" / "shoot" / "IMG_1.JPG"));
  EXPECT_FALSE(fs::exists(scratch_ / "shoot"));
}

}  // namespace
}  // namespace tessary
