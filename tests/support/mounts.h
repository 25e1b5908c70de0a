// Real mounts for tests, made inside a private mount namespace of the test process so
// nothing leaks to the machine. Needs root (CI runs as root) and must be entered before
// the test starts any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tessary::testing {

// Enters a private mount namespace; false (with the reason in `why`) when not possible.
bool enter_private_mount_namespace(std::string* why);

// Runs `mount`/`umount` style commands; throws on failure.
void run_or_throw(const std::vector<std::string>& argv);

// Mounts a small tmpfs at `where` (created when missing).
void mount_tmpfs(const std::filesystem::path& where);

// Writes an ext4 image with this label and UUID and mounts it (loop) at `where`.
void mount_ext4_image(const std::filesystem::path& image, const std::filesystem::path& where,
                      const std::string& label, const std::string& uuid);

void unmount(const std::filesystem::path& where);

}  // namespace tessary::testing
