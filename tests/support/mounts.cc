/*
 * Sets up real mounts for tests: enter_private_mount_namespace moves the process into its own
 * mount namespace, and the other helpers shell out to mount, truncate, mkfs.ext4 and umount
 * through run_or_throw, which throws with the command's output.
 */
#include "support/mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/process.h"

namespace tessary::testing {

bool enter_private_mount_namespace(std::string* why) {
  if (::unshare(CLONE_NEWNS) != 0) {
    *why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return false;
  }
  // After unshare the copied mounts can still share propagation with the host; marking /
  // recursively private keeps mounts made here from appearing outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("making / private: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void run_or_throw(const std::vector<std::string>& argv) {
  auto r = platform::run_process(argv, {}, {}, std::chrono::seconds(60));
  if (!r.success()) throw std::runtime_error(argv[0] + " failed: " + r.err + r.out);
}

void mount_tmpfs(const std::filesystem::path& where) {
  std::filesystem::create_directories(where);
  run_or_throw({"mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", where.string()});
}

void mount_ext4_image(const std::filesystem::path& image, const std::filesystem::path& where,
                      const std::string& label, const std::string& uuid) {
  std::filesystem::create_directories(where);
  // An 8 MiB file formatted in place (-F, as it is a regular file) and mounted through a loop
  // device.
  run_or_throw({"truncate", "-s", "8M", image.string()});
  run_or_throw({"mkfs.ext4", "-q", "-F", "-L", label, "-U", uuid, image.string()});
  run_or_throw({"mount", "-o", "loop", image.string(), where.string()});
}

void unmount(const std::filesystem::path& where) { run_or_throw({"umount", where.string()}); }

}  // namespace tessary::testing
