// A memory card that a test can pull out in the middle of work: an ext4 file system
// without a journal in an image file, on a loop device, mounted by the test.
//
// Pulling cuts the loop device's size to nothing (LOOP_SET_STATUS64 with lo_sizelimit 1):
// from then on every read of a block that is not in the page cache fails with EIO, also
// through files opened before the pull, while what was read already still reads back. (A
// lazy unmount or a loop detach leaves open files readable, and a truncated image reads
// holes back as zeros, so neither shows the fault.) The card is built from a folder with
// mkfs.ext4 -d, so none of its files is cached when the test starts.
//
// To make a pull fall in the middle of the work, `throttle` puts this process in a cgroup
// that limits its reads of the loop device.
//
// Needs root, loop devices and ext4; `why_not` says which one is missing. Mounts in the
// machine's mount namespace (the test's threads are already running), undone at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tessary::testing {

class PulledCard {
 public:
  // A card holding a copy of every file below `contents` (at the same relative paths).
  explicit PulledCard(const std::filesystem::path& contents);
  ~PulledCard();
  PulledCard(const PulledCard&) = delete;
  PulledCard& operator=(const PulledCard&) = delete;

  bool ok() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }
  // Where the card is mounted.
  const std::filesystem::path& path() const { return mount_point_; }

  // Limits this process's reads of the card to `bytes_per_second` until `unthrottle` or
  // the end; false when the machine has no cgroup I/O controller that takes the limit.
  bool throttle(std::uint64_t bytes_per_second);
  void unthrottle();

  // Pulls the card: every later read that the page cache cannot answer fails with EIO.
  void pull();

  // Puts the pulled card back: unmounts it, detaches its image and attaches and mounts it
  // afresh, so that `path` shows what the card really holds. Throws on failure.
  void reinsert();

 private:
  bool attach_and_mount();
  void unmount_and_detach();

  TempDir dir_;  // holds the image and the mount point; removed last
  std::filesystem::path image_;
  std::filesystem::path mount_point_;
  std::string loop_;
  bool mounted_ = false;
  std::string why_not_;
  std::optional<std::filesystem::path> cgroup_;  // the throttling cgroup, while it exists
  std::filesystem::path cgroup_home_;            // the cgroup this process came from
};

}  // namespace tessary::testing
