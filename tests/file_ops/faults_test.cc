// Transfers that hit real faults: a full destination, a folder the system will not let go
// of its files, a locked (read-only) card, another drive. Whatever fails is reported with
// the system's text, and nothing is lost: no source goes without a complete copy, no
// partial or temporary file stays at the destination.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "file_ops_fixture.h"

namespace tessary::testing {
namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& ch : out) ch = static_cast<char>(gen());
  return out;
}

class Faults : public FileOpsTest {
 protected:
  Json transfer(const std::vector<std::string>& paths, const fs::path& dest,
                const std::string& mode) {
    return ok("files_transfer", {{"paths", paths}, {"dest", dest.string()}, {"mode", mode}});
  }
};

TEST_F(Faults, FullDestinationFailsCleanlyAndKeepsSources) {
  for (const std::string mode : {"copy", "move"}) {
    SCOPED_TRACE(mode);
    TmpfsMount small("4m");
    if (!small.ok()) GTEST_SKIP() << "mounting a tmpfs needs root";
    TempDir card;
    std::vector<std::string> paths;
    std::vector<std::string> contents;
    for (int i = 0; i < 5; ++i) {
      const fs::path p = card / ("IMG_" + std::to_string(i) + ".jpg");
      contents.push_back(random_bytes(1536 * 1024, static_cast<unsigned>(i)));
      write_bytes(p, contents.back());
      paths.push_back(p.string());
    }
    auto r = transfer(paths, small.path(), mode);
    const auto failed = failures(r);
    ASSERT_GE(failed.size(), 1u) << r;
    EXPECT_EQ(r["succeeded"].get<std::size_t>() + failed.size(), 5u);
    for (const auto& f : failed) {
      EXPECT_EQ(f["error"], "No space left on device (os error 28)") << f;
    }
    // Every name at the destination is a complete photo; nothing temporary stays.
    const auto landed = names_in(small.path());
    EXPECT_EQ(landed.size(), r["succeeded"].get<std::size_t>());
    for (int i = 0; i < 5; ++i) {
      const std::string name = "IMG_" + std::to_string(i) + ".jpg";
      const bool moved = std::find(landed.begin(), landed.end(), name) != landed.end();
      if (moved) {
        EXPECT_EQ(read_bytes(small / name), contents[i]) << name;
      }
      if (!moved || mode == "copy") {
        EXPECT_EQ(read_bytes(card / name), contents[i]) << name;
      } else {
        EXPECT_FALSE(fs::exists(card / name)) << name;
      }
    }
  }
}

// chattr +i on a folder, undone at the end whatever happens.
class Immutable {
 public:
  explicit Immutable(const fs::path& dir) : dir_(dir) {
    ok_ = platform::run_process({"chattr", "+i", dir.string()}).exit_code == 0;
  }
  ~Immutable() {
    if (ok_) platform::run_process({"chattr", "-i", dir_.string()});
  }
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

TEST_F(Faults, ImmutableFolderOnSameDriveFailsWithoutCopy) {
  write_bytes(src_ / "a.jpg", "photo");
  Immutable lock(src_.path());
  if (!lock.ok()) GTEST_SKIP() << "chattr +i needs root and a file system that knows it";
  auto r = transfer({(src_ / "a.jpg").string()}, dst_.path(), "move");
  ASSERT_EQ(failures(r).size(), 1u) << r;
  EXPECT_EQ(failures(r)[0]["error"], "Operation not permitted (os error 1)");
  EXPECT_TRUE(fs::is_empty(dst_.path()));
  EXPECT_EQ(read_bytes(src_ / "a.jpg"), "photo");
}

TEST_F(Faults, LockedCardLeavesCopyAndCardUnchanged) {
  TmpfsMount card("8m");
  if (!card.ok()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string a = random_bytes(300000, 1), b = random_bytes(1000, 2);
  write_bytes(card / "DCIM" / "a.jpg", a);
  write_bytes(card / "DCIM" / "b.CR2", b);
  card.remount_read_only();
  auto r = transfer({(card / "DCIM" / "a.jpg").string(), (card / "DCIM" / "b.CR2").string()},
                    dst_.path(), "move");
  ASSERT_EQ(failures(r).size(), 2u) << r;
  for (const auto& f : failures(r)) {
    EXPECT_EQ(f["error"], "Read-only file system (os error 30)") << f;
  }
  EXPECT_EQ(read_bytes(dst_ / "a.jpg"), a);
  EXPECT_EQ(read_bytes(dst_ / "b.CR2"), b);
  EXPECT_EQ(read_bytes(card / "DCIM" / "a.jpg"), a);
  EXPECT_EQ(read_bytes(card / "DCIM" / "b.CR2"), b);
  EXPECT_EQ(names_in(dst_.path()), (std::vector<std::string>{"a.jpg", "b.CR2"}));
}

TEST_F(Faults, MoveAcrossDrivesCopiesThenDeletes) {
  TmpfsMount card("8m");
  if (!card.ok()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string a = random_bytes(2 * 1024 * 1024 + 17, 3);
  write_bytes(card / "a.jpg", a);
  ::chmod((card / "a.jpg").c_str(), 0604);
  write_bytes(dst_ / "a.jpg", "already here");
  set_rating((card / "a.jpg").string(), 2);
  auto r = transfer({(card / "a.jpg").string()}, dst_.path(), "move");
  EXPECT_EQ(r["succeeded"], 1) << r;
  EXPECT_EQ(r["renamed"], 1);
  EXPECT_FALSE(fs::exists(card / "a.jpg"));
  EXPECT_EQ(read_bytes(dst_ / "aA.jpg"), a);
  EXPECT_EQ(read_bytes(dst_ / "a.jpg"), "already here");
  EXPECT_EQ(fs::status(dst_ / "aA.jpg").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(ratings(), std::vector<std::string>{(dst_ / "aA.jpg").string() + "|2"});

  // The ingest takes the same way.
  write_bytes(card / "b.jpg", a);
  r = ok("files_ingest", {{"paths", {(card / "b.jpg").string()}},
                          {"targetNames", {"day1/b.jpg"}},
                          {"dest", dst_.path().string()},
                          {"mode", "move"},
                          {"applyXmp", false},
                          {"xmpOverwrite", false}});
  EXPECT_EQ(r["succeeded"], 1) << r;
  EXPECT_EQ(read_bytes(dst_ / "day1" / "b.jpg"), a);
  EXPECT_FALSE(fs::exists(card / "b.jpg"));
}

}  // namespace
}  // namespace tessary::testing

namespace tessary::testing {
namespace {

// A card whose reads can be made to fail for real: ext4 on a device-mapper target over a
// loop image, switched to the `error` table while files are read. (A lazy unmount or a
// loop detach leaves open files readable, so only a failing device shows the fault.)
class FailingCard {
 public:
  FailingCard() {
    if (::access("/dev/mapper/control", R_OK | W_OK) != 0 || !run({"dmsetup", "version"})) return;
    name_ = "tessary-card-" + std::to_string(::getpid());
    const fs::path image = dir_ / "card.img";
    std::ofstream(image).close();
    fs::resize_file(image, kBytes);
    auto r = platform::run_process({"losetup", "--find", "--show", image.string()});
    if (r.exit_code != 0) return;
    loop_ = r.out.substr(0, r.out.find('\n'));
    if (!run({"dmsetup", "create", name_, "--table", table("linear " + loop_ + " 0")})) return;
    created_ = true;
    if (!run({"mkfs.ext4", "-q", device()})) return;
    fs::create_directories(mount_point());
    ok_ = mount();
  }
  ~FailingCard() {
    if (mounted_) ::umount2(mount_point().c_str(), MNT_DETACH);
    for (int i = 0; created_ && i < 50 && !run({"dmsetup", "remove", name_}); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!loop_.empty()) run({"losetup", "-d", loop_});
  }
  bool ok() const { return ok_; }
  fs::path path() const { return mount_point(); }

  // Unmounts and mounts again, so that nothing written stays in the page cache.
  void remount() {
    ASSERT_EQ(::umount2(mount_point().c_str(), 0), 0) << std::strerror(errno);
    mounted_ = false;
    ASSERT_TRUE(mount());
  }

  // From now on every read and write of the device fails with EIO.
  void fail() {
    EXPECT_TRUE(run({"dmsetup", "load", name_, "--table", table("error")}));
    EXPECT_TRUE(run({"dmsetup", "resume", name_}));
  }

 private:
  static constexpr std::uintmax_t kBytes = 128ull << 20;
  static bool run(const std::vector<std::string>& argv) {
    return platform::run_process(argv, {}, {}, std::chrono::seconds(60)).exit_code == 0;
  }
  static std::string table(const std::string& target) {
    return "0 " + std::to_string(kBytes / 512) + " " + target;
  }
  std::string device() const { return "/dev/mapper/" + name_; }
  fs::path mount_point() const { return dir_ / "mnt"; }
  bool mount() {
    mounted_ = ::mount(device().c_str(), mount_point().c_str(), "ext4", 0, nullptr) == 0;
    return mounted_;
  }

  TempDir dir_;
  std::string name_, loop_;
  bool created_ = false, mounted_ = false, ok_ = false;
};

TEST_F(Faults, CardFailingMidMoveLosesNothing) {
  FailingCard card;
  if (!card.ok()) GTEST_SKIP() << "needs root, loop devices and the kernel's device mapper";
  constexpr int kFiles = 200;
  std::vector<std::string> paths, contents;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path p = card.path() / fmt::format("IMG_{:04d}.jpg", i);
    contents.push_back(random_bytes(384 * 1024, static_cast<unsigned>(100 + i)));
    write_bytes(p, contents.back());
    paths.push_back(p.string());
  }
  card.remount();

  CommandReply reply;
  std::thread mover([&] {
    reply = call("files_transfer",
                 {{"paths", paths}, {"dest", dst_.path().string()}, {"mode", "move"}});
  });
  // Pull the card once a fifth of the photos have reached the destination.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline &&
         std::distance(fs::directory_iterator(dst_.path()), fs::directory_iterator()) <
             kFiles / 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  card.fail();
  mover.join();
  ASSERT_TRUE(reply.ok) << reply.value;
  const Json& r = reply.value;
  std::set<std::string> failed;
  for (const auto& f : failures(r)) {
    failed.insert(f["source"].get<std::string>());
    EXPECT_TRUE(
        std::regex_search(f["error"].get<std::string>(), std::regex(R"(\(os error \d+\)$)")))
        << f;
  }
  EXPECT_GT(r["succeeded"].get<int>(), 0) << r;
  EXPECT_GT(failed.size(), 0u) << r;
  EXPECT_EQ(r["succeeded"].get<std::size_t>() + failed.size(), std::size_t{kFiles});
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fs::path(paths[i]).filename().string();
    const fs::path copy = dst_ / name;
    struct stat st {};
    const bool source_gone = ::stat(paths[i].c_str(), &st) != 0 && errno == ENOENT;
    if (!failed.count(paths[i])) {
      EXPECT_EQ(read_bytes(copy), contents[i]) << name;
      EXPECT_TRUE(source_gone) << name;
    } else if (source_gone) {
      ADD_FAILURE() << name << " was deleted but reported failed";
    }
    // Whatever sits at the destination is complete.
    if (fs::exists(copy)) {
      EXPECT_EQ(read_bytes(copy), contents[i]) << name;
    }
  }
  for (const auto& n : names_in(dst_.path())) EXPECT_NE(n.front(), '.') << n;
}

}  // namespace
}  // namespace tessary::testing
