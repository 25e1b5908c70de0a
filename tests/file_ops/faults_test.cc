// Transfers that hit real faults: a full destination, a folder the system will not let go
// of its files, a locked (read-only) card, another drive. Whatever fails is reported with
// the system's text, and nothing is lost: no source goes without a complete copy, no
// partial or temporary file stays at the destination.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "file_ops_fixture.h"
#include "support/pulled_card.h"

namespace tessary::testing {
namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t word = gen();
    std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, n - i));
  }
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

// The photos of a card, written to a folder that the card is built from.
struct CardPhotos {
  CardPhotos(int count, std::size_t bytes) {
    for (int i = 0; i < count; ++i) {
      names.push_back(fmt::format("IMG_{:04d}.jpg", i));
      contents.push_back(random_bytes(bytes, static_cast<unsigned>(100 + i)));
      write_bytes(folder / "DCIM" / names.back(), contents.back());
    }
  }
  TempDir folder;
  std::vector<std::string> names, contents;
};

// Waits (up to a minute, or until `done`) until `dir` shows `count` photos and the next
// one on its way: a hidden temporary file, created once its source is open.
void wait_for_photos_and_one_in_flight(const fs::path& dir, std::size_t count,
                                       const std::atomic<bool>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::size_t visible = 0;
    bool in_flight = false;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const bool hidden = it->path().filename().string().front() == '.';
      visible += !hidden;
      in_flight |= hidden;
    }
    if (visible >= count && in_flight) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The card is pulled while photos move off it: what moved is whole at the destination and
// gone from the card, everything else fails with the system's text and stays on the card
// as it was, and nothing partial or temporary is left at the destination.
TEST_F(Faults, CardPulledMidMoveLosesNothing) {
  // Photos larger than the move's reads (1 MiB), so that the pull falls between two reads
  // of one photo.
  constexpr int kPhotos = 12;
  const CardPhotos photos(kPhotos, 3 * 1024 * 1024 + 17);
  PulledCard card(photos.folder.path());
  if (!card.ok()) GTEST_SKIP() << card.why_not();
  // A photo in about 0.4 s; where no cgroup takes the limit, the move's own pace (a flush
  // per photo) has to do.
  card.throttle(8 << 20);
  std::vector<std::string> paths;
  for (const auto& name : photos.names) paths.push_back((card.path() / "DCIM" / name).string());

  CommandReply reply;
  std::atomic<bool> done{false};
  std::thread mover([&] {
    reply = call("files_transfer",
                 {{"paths", paths}, {"dest", dst_.path().string()}, {"mode", "move"}});
    done = true;
  });
  // Pulled while a photo is being read, after a quarter of them have moved.
  wait_for_photos_and_one_in_flight(dst_.path(), kPhotos / 4, done);
  card.pull();
  mover.join();
  ASSERT_TRUE(reply.ok) << reply.value;
  const Json& r = reply.value;

  std::set<std::string> failed;
  for (const auto& f : failures(r)) {
    failed.insert(f["source"].get<std::string>());
    EXPECT_EQ(f["error"], "Input/output error (os error 5)") << f;
  }
  EXPECT_GE(r["succeeded"].get<int>(), kPhotos / 4) << r;
  EXPECT_GT(failed.size(), 0u) << r;
  EXPECT_EQ(r["succeeded"].get<std::size_t>() + failed.size(), std::size_t{kPhotos});
  // At the destination only whole photos, under their own names; the moved ones are gone
  // from the card.
  for (const auto& name : names_in(dst_.path())) {
    const auto at = std::find(photos.names.begin(), photos.names.end(), name);
    ASSERT_NE(at, photos.names.end()) << "left at the destination: " << name;
    EXPECT_EQ(read_bytes(dst_ / name), photos.contents[at - photos.names.begin()]) << name;
  }
  for (int i = 0; i < kPhotos; ++i) {
    if (failed.count(paths[i])) continue;
    SCOPED_TRACE(photos.names[i]);
    EXPECT_TRUE(fs::exists(dst_ / photos.names[i]));
    struct stat st {};
    EXPECT_NE(::stat(paths[i].c_str(), &st), 0);
  }

  // Once the card can be read again, every photo that failed is on it as it was. (A photo
  // whose removal came after the pull never left the card: it is still whole there.)
  card.reinsert();
  for (int i = 0; i < kPhotos; ++i) {
    if (failed.count(paths[i]) || fs::exists(paths[i])) {
      EXPECT_EQ(read_bytes(paths[i]), photos.contents[i]) << paths[i];
    }
  }
}

}  // namespace
}  // namespace tessary::testing
