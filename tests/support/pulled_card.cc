/*
 * Simulates pulling a removable card: PulledCard copies a directory into a fresh ext4 image,
 * attaches it to a loop device and mounts it; pull then shrinks the loop device under the mounted
 * filesystem, and reinsert unmounts, detaches and attaches it again. throttle caps this process's
 * reads from that device by moving it into a new child cgroup (v1 blkio or v2 io.max); unthrottle
 * moves it back and removes the cgroup. When root is missing or a step fails, why_not_ holds the
 * reason and nothing is mounted.
 */
#include "support/pulled_card.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Every command gets a 60 second limit.
platform::ProcessResult run(const std::vector<std::string>& argv) {
  return platform::run_process(argv, {}, {}, std::chrono::seconds(60));
}

// Whether the comma-separated `list` holds `item`.
bool lists(const std::string& list, const std::string& item) {
  // Exact matches only: rw,noatime,blkio holds blkio but not blk, and an empty list holds nothing.
  std::stringstream in(list);
  for (std::string each; std::getline(in, each, ',');) {
    if (each == item) return true;
  }
  return false;
}

// Flushing before the check makes a write the kernel rejects, as cgroup files do for a bad limit,
// show up as false here instead of at close.
bool write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text << std::flush;
  return static_cast<bool>(out);
}

// Where a cgroup hierarchy is mounted: the mount of type `type` ("cgroup" or "cgroup2")
// whose options hold `option` (empty: any).
std::optional<fs::path> cgroup_mount(const std::string& type, const std::string& option) {
  // Lines are device, mount point, type, options and two numbers; getline swallows the rest so the
  // next read starts a new line. The first match wins.
  std::ifstream in("/proc/mounts");
  std::string device, where, fstype, options, rest;
  while (in >> device >> where >> fstype >> options && std::getline(in, rest)) {
    if (fstype != type) continue;
    if (option.empty() || lists(options, option)) return fs::path(where);
  }
  return std::nullopt;
}

// This process's cgroup in the hierarchy whose controller list holds `controller` (empty:
// the unified hierarchy, "0::/path").
std::optional<std::string> own_cgroup(const std::string& controller) {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    // Lines look like 4:blkio:/user.slice or 0::/user.slice; everything after the second colon is
    // returned.
    const auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const bool match = controller.empty() ? line.compare(0, a, "0") == 0 && controllers.empty()
                                          : lists(controllers, controller);
    if (match) return line.substr(b + 1);
  }
  return std::nullopt;
}

}  // namespace

PulledCard::PulledCard(const fs::path& contents)
    : image_(dir_ / "card.img"), mount_point_(dir_ / "card") {
  // Without root nothing is created and the object stays unmounted.
  if (::geteuid() != 0) {
    why_not_ = "needs root (loop devices and mounts)";
    return;
  }
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(contents)) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  // The image is the files' size plus an eighth plus 16 MiB, rounded up to whole MiB: 10 MiB of
  // files gives 27.25, so 28 MiB.
  const std::uintmax_t mib = 1 << 20;
  // Creates the empty file that resize_file then extends.
  std::ofstream(image_).close();
  fs::resize_file(image_, (bytes + bytes / 8 + 16 * mib + mib - 1) / mib * mib);
  // No journal and no lazy initialisation: nothing writes to the card behind the test.
  const auto made = run({"mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-E",
                         "lazy_itable_init=0,lazy_journal_init=0,nodiscard", "-d",
                         contents.string(), image_.string()});
  if (made.exit_code != 0) {
    why_not_ = "no ext4: mkfs.ext4 failed: " + made.err + made.out;
    return;
  }
  fs::create_directories(mount_point_);
  // The result is not checked here; on failure why_not_ carries the reason.
  attach_and_mount();
}

PulledCard::~PulledCard() {
  unthrottle();
  unmount_and_detach();
}

bool PulledCard::attach_and_mount() {
  const auto attached = run({"losetup", "--find", "--show", image_.string()});
  if (attached.exit_code != 0) {
    why_not_ = "no loop device: losetup failed: " + attached.err + attached.out;
    return false;
  }
  // losetup --show prints the device path; only its first line is kept.
  loop_ = attached.out.substr(0, attached.out.find('\n'));
  // noatime keeps reads from writing access times, and errors=continue asks ext4 to keep going
  // after errors.
  if (::mount(loop_.c_str(), mount_point_.c_str(), "ext4", MS_NOATIME, "errors=continue") != 0) {
    why_not_ = std::string("no ext4: mounting the card: ") + std::strerror(errno);
    return false;
  }
  mounted_ = true;
  return true;
}

void PulledCard::unmount_and_detach() {
  // A busy mount falls back to a lazy detach; both flags are cleared afterwards, so a second call
  // does nothing.
  if (mounted_ && ::umount2(mount_point_.c_str(), 0) != 0) {
    ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  mounted_ = false;
  if (!loop_.empty()) run({"losetup", "-d", loop_});
  loop_.clear();
}

bool PulledCard::throttle(std::uint64_t bytes_per_second) {
  // Leaving any earlier cgroup first keeps at most one; the limit is keyed by the loop device's
  // major:minor from st_rdev, so it needs a mounted card.
  unthrottle();
  struct stat st {};
  if (!mounted_ || ::stat(loop_.c_str(), &st) != 0) return false;
  const std::string device =
      std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  // Naming by pid keeps test processes running side by side out of each other's cgroups.
  const std::string name = "tessary-card-" + std::to_string(::getpid());
  const std::string pid = std::to_string(::getpid());

  // Makes the cgroup `home`/`name`, sets `limit` in its `file` and moves this process in.
  auto enter = [&](const fs::path& home, const std::string& file, const std::string& limit) {
    const fs::path child = home / name;
    std::error_code ec;
    // An existing child is reused, since create_directory returns false without an error then;
    // when either write fails the child is removed again.
    if (!fs::create_directory(child, ec) && ec) return false;
    if (write_text(child / file, limit) && write_text(child / "cgroup.procs", pid)) {
      cgroup_ = child;
      cgroup_home_ = home;
      return true;
    }
    ::rmdir(child.c_str());
    return false;
  };
  // cgroup v1: the blkio controller's read limit.
  if (auto root = cgroup_mount("cgroup", "blkio")) {
    if (auto own = own_cgroup("blkio")) {
      // relative_path drops the leading slash, because appending an absolute path would replace
      // the mount root: /user.slice under /sys/fs/cgroup/blkio gives
      // /sys/fs/cgroup/blkio/user.slice.
      const fs::path home = *root / fs::path(*own).relative_path();
      if (enter(home, "blkio.throttle.read_bps_device",
                device + " " + std::to_string(bytes_per_second))) {
        return true;
      }
    }
  }
  // cgroup v2: io.max, where this process's cgroup may hand the io controller down.
  if (auto root = cgroup_mount("cgroup2", "")) {
    if (auto own = own_cgroup("")) {
      const fs::path home = *root / fs::path(*own).relative_path();
      // Enabling io in the parent's subtree_control gives the child its io.max file; a failed
      // write here is ignored and shows up as enter failing.
      write_text(home / "cgroup.subtree_control", "+io");
      if (enter(home, "io.max", device + " rbps=" + std::to_string(bytes_per_second))) {
        return true;
      }
    }
  }
  return false;
}

void PulledCard::unthrottle() {
  if (!cgroup_) return;
  // The process leaves the cgroup before removing it; rmdir is retried while busy, up to 50 × 20
  // ms = 1 s, and the cgroup is forgotten either way.
  write_text(cgroup_home_ / "cgroup.procs", std::to_string(::getpid()));
  for (int i = 0; i < 50 && ::rmdir(cgroup_->c_str()) != 0 && errno == EBUSY; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  cgroup_.reset();
}

void PulledCard::pull() {
  const int fd = ::open(loop_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "opening " << loop_ << ": " << std::strerror(errno);
  loop_info64 info{};
  // The limit is set only when the current status was read; a one-byte limit cuts the device off
  // under the mounted filesystem. errno is saved before close can change it.
  const bool cut = ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0 &&
                   (info.lo_sizelimit = 1, ::ioctl(fd, LOOP_SET_STATUS64, &info) == 0);
  const int err = errno;
  ::close(fd);
  ASSERT_TRUE(cut) << "cutting " << loop_ << ": " << std::strerror(err);
}

void PulledCard::reinsert() {
  // Same image and mount point, though losetup may pick another loop device; throws with why_not_
  // when attaching or mounting fails.
  unthrottle();
  unmount_and_detach();
  if (!attach_and_mount()) throw std::runtime_error("reinserting the card: " + why_not_);
}

}  // namespace tessary::testing
