// The removable drives and camera cards (browse_list_mounts, browse_list_volumes) and
// volumes_eject, against real file systems mounted below the removable roots in a
// private mount namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "private_drives.h"
#include "support/scoped_env.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::mount_ext4_image;
using testing::mount_tmpfs;
using testing::run_or_throw;
using testing::ScopedEnv;

constexpr std::uint64_t kMiB = 1024 * 1024;

void mount_tmpfs_of_size(const fs::path& where, const std::string& size) {
  fs::create_directories(where);
  run_or_throw({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", where.string()});
}

std::vector<std::string> names_of(const ipc::Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["name"].get<std::string>());
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using DriveListing = testing::PrivateDrives;

TEST_F(DriveListing, CardsComeFirstAndOnlyRealFoldersAreListed) {
  for (const char* card : {"b-card", "A-Card"}) {
    mount_tmpfs(media_ / card);
    fs::create_directories(media_ / card / "DCIM" / "100CANON");
  }
  // An ordinary disk that sorts before every card, and one that holds a PRIVATE folder.
  mount_tmpfs_of_size(media_ / "Archive", "1m");
  mount_tmpfs(media_ / "Sony");
  fs::create_directories(media_ / "Sony" / "PRIVATE");
  // A card whose DCIM is a link to a folder still counts: the test follows links.
  mount_tmpfs("/mnt/usb");
  fs::create_directories("/mnt/usb/photos");
  fs::create_directory_symlink("/mnt/usb/photos", "/mnt/usb/DCIM");
  // Left out: dot names, links (even to a card), plain files.
  mount_tmpfs(media_ / ".hidden");
  fs::create_directories(media_ / ".hidden" / "DCIM");
  fs::create_directory_symlink(media_ / "A-Card", media_ / "card-link");
  std::ofstream(media_ / "notes.txt") << "x";
  // A lower-case "dcim" is not "DCIM" on a case-sensitive disk.
  mount_tmpfs(media_ / "lower");
  fs::create_directories(media_ / "lower" / "dcim");

  const auto mounts = ok("browse_list_mounts");
  EXPECT_EQ(names_of(mounts),
            (std::vector<std::string>{"A-Card", "b-card", "Sony", "usb", "Archive", "lower"}));
  ASSERT_EQ(mounts.size(), 6u);
  EXPECT_EQ(mounts[0].dump(), ipc::Json({{"name", "A-Card"},
                                         {"path", (media_ / "A-Card").string()},
                                         {"total_bytes", 4 * kMiB},
                                         {"is_camera", true}})
                                  .dump());
  EXPECT_EQ(mounts[3]["path"], "/mnt/usb");
  EXPECT_EQ(mounts[4]["total_bytes"], 1 * kMiB) << "the size of the disk mounted there";
  EXPECT_EQ(mounts[4]["is_camera"], false);

  const auto volumes = ok("browse_list_volumes");
  EXPECT_EQ(names_of(volumes), (std::vector<std::string>{"A-Card", "b-card", "Sony", "usb"}));
  EXPECT_EQ(volumes[0].dump(), ipc::Json({{"name", "A-Card"},
                                          {"path", (media_ / "A-Card").string()},
                                          {"total_bytes", 4 * kMiB}})
                                   .dump());
}

TEST_F(DriveListing, RootsWithNothingButHiddenNamesAndLinksGiveEmptyLists) {
  EXPECT_EQ(ok("browse_list_mounts"), ipc::Json::array());
  EXPECT_EQ(ok("browse_list_volumes"), ipc::Json::array());

  fs::create_directories(media_ / ".Trash-0" / "DCIM");
  fs::create_directory_symlink(scratch_.path(), media_ / "link");
  fs::create_directory_symlink("/", "/mnt/root-link");
  EXPECT_EQ(ok("browse_list_mounts"), ipc::Json::array());
  EXPECT_EQ(ok("browse_list_volumes"), ipc::Json::array());
}

// A recording stand-in for udisksctl on PATH: each call appends its arguments as one line
// to `record`; while `fail_file` exists it prints that file's content to the stream it
// names in its first line ("err" or "out") and exits with status 1.
class Eject : public testing::PrivateDrives {
 protected:
  void SetUp() override {
    PrivateDrives::SetUp();
    if (IsSkipped()) return;
    bin_ = scratch_ / "bin";
    fs::create_directories(bin_);
    record_ = scratch_ / "udisksctl.calls";
    fail_ = scratch_ / "udisksctl.fail";
    std::ofstream(bin_ / "udisksctl")
        << "#!/bin/sh\n"
        << "echo \"$*\" >> '" << record_.string() << "'\n"
        << "if [ -f '" << fail_.string() << "' ]; then\n"
        << "  stream=$(head -n1 '" << fail_.string() << "')\n"
        << "  if [ \"$stream\" = err ]; then tail -n +2 '" << fail_.string() << "' >&2;"
        << " else tail -n +2 '" << fail_.string() << "'; fi\n"
        << "  exit 1\nfi\n";
    fs::permissions(bin_ / "udisksctl", fs::perms::owner_all);
    env_.set("PATH", bin_.string() + ":/usr/sbin:/usr/bin:/sbin:/bin");
    mount_ext4_image(scratch_ / "card.img", media_ / "EOS_DIGITAL", "EOS_DIGITAL",
                     "1e2f0000-0000-4000-8000-0000000000e1");
    fs::create_directories(media_ / "EOS_DIGITAL" / "DCIM" / "100CANON");
    device_ = source_of(media_ / "EOS_DIGITAL");
    ASSERT_EQ(device_.rfind("/dev/", 0), 0u) << device_;
  }

  std::string calls() { return fs::exists(record_) ? read_file(record_) : ""; }

  ScopedEnv env_;
  fs::path bin_, record_, fail_;
  std::string device_;
};

TEST_F(Eject, PathsNotOnARemovableDriveAreRefusedWithoutRunningAnything) {
  fs::create_directories("/media/elsewhere");
  fs::create_directories(media_ / "not-mounted");
  const char* home = std::getenv("HOME");
  const std::vector<std::string> refused = {
      media_.string(),                     // the root itself
      media_.string() + "/",               // with a trailing slash
      std::string(home ? home : "/root"),  // the home folder
      scratch_.path().string(),            // a folder on the system disk
      media_.string() + "/../elsewhere",   // out of the root by ".."
      (media_ / "not-mounted").string(),   // a folder that is no drive
      (media_ / "missing").string(),       // nothing there
      "/mnt",                              // a root that is a mount point itself
      "/",
      "",
      "-f",
  };
  for (const auto& path : refused) {
    EXPECT_EQ(error("volumes_eject", {{"path", path}}),
              "Refusing to eject non-volume path: " + path);
  }
  EXPECT_EQ(calls(), "");
  EXPECT_TRUE(is_mounted(media_ / "EOS_DIGITAL"));
}

TEST_F(Eject, AVolumeOrAFolderInsideItUnmountsThenPowersOffItsDevice) {
  const std::string expected = "unmount -b " + device_ + "\npower-off -b " + device_ + "\n";
  for (const fs::path& path : {media_ / "EOS_DIGITAL", media_ / "EOS_DIGITAL/",
                               media_ / "EOS_DIGITAL" / "DCIM" / "100CANON",
                               media_ / ".." / media_.filename() / "EOS_DIGITAL"}) {
    SCOPED_TRACE(path);
    fs::remove(record_);
    EXPECT_TRUE(ok("volumes_eject", {{"path", path.string()}}).is_null());
    EXPECT_EQ(calls(), expected);
  }
}

TEST_F(Eject, AFailingToolIsReportedWithItsTrimmedOutput) {
  struct Case {
    const char* stream;
    const char* text;
    const char* expected;
  } cases[] = {
      {"err", "  Error unmounting /dev/loop: target is busy\n\n",
       "diskutil eject failed: Error unmounting /dev/loop: target is busy"},
      {"out", "only on stdout\n", "diskutil eject failed: only on stdout"},
      {"err", "", "diskutil eject failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(fail_) << c.stream << "\n" << c.text;
    fs::remove(record_);
    const auto message = error("volumes_eject", {{"path", (media_ / "EOS_DIGITAL").string()}});
    if (*c.text == '\0') {
      EXPECT_EQ(message.rfind(c.expected, 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.expected);
    }
    EXPECT_EQ(calls(), "unmount -b " + device_ + "\n") << "no power-off after a failed unmount";
  }
}

TEST_F(Eject, WithoutAnyToolToRunTheStartFailureIsReported) {
  env_.set("PATH", (scratch_ / "empty").string());
  EXPECT_EQ(error("volumes_eject", {{"path", (media_ / "EOS_DIGITAL").string()}}),
            "Failed to invoke diskutil: No such file or directory (os error 2)");
  EXPECT_TRUE(is_mounted(media_ / "EOS_DIGITAL"));
}

// No stand-in: the system's own tools run against the real loop-mounted image. Where
// udisks is installed its daemon cannot see this private namespace, so a failure must
// then be reported with the tool's text.
TEST_F(Eject, TheSystemToolsReallyUnmountTheVolume) {
  env_.set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  auto reply = call("volumes_eject", {{"path", (media_ / "EOS_DIGITAL" / "DCIM").string()}});
  if (reply.ok) {
    EXPECT_FALSE(is_mounted(media_ / "EOS_DIGITAL"));
    EXPECT_FALSE(fs::exists(media_ / "EOS_DIGITAL" / "DCIM"));
  } else {
    EXPECT_EQ(reply.value.get<std::string>().rfind("diskutil eject failed: ", 0), 0u)
        << reply.value;
    EXPECT_TRUE(is_mounted(media_ / "EOS_DIGITAL"));
  }
}

}  // namespace
}  // namespace tessary
