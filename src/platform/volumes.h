// Mounted volumes on this system: the stand-in for the macOS disk tools.
//
//   mount points   /proc/self/mountinfo
//   identity       findmnt's JSON (filesystem UUID and label), capacity from statvfs
//   removable      drives mount below /media/<user>, /run/media/<user> or /mnt
//   eject          udisksctl unmount + power-off of the drive, or umount without udisks
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessary::platform {

struct MountEntry {
  std::string mount_point;  // unescaped, absolute
  std::string source;       // device or pseudo source
  std::string fs_type;
};

// The mounts of this process's namespace; empty when mountinfo cannot be read.
std::vector<MountEntry> read_mounts();

// True for "/" and for a folder that is a mount point (symbolic links followed).
bool is_mount_point(const std::filesystem::path& path);

// The device number of a path (links followed); 0 when it cannot be read.
dev_t device_of(const std::filesystem::path& path);

// The folders below which removable drives are mounted, for the current user.
std::vector<std::filesystem::path> removable_roots();

// The drives mounted directly below the removable roots (each a mount point), in
// directory order per root; names beginning with '.' and symbolic links are skipped.
std::vector<std::filesystem::path> mounted_removable_volumes();

// The mount a folder belongs to: its nearest ancestor (or itself) that lies below a
// removable root and is a mount point, else "/".
std::string mount_for_folder(const std::string& folder);

// The mount that `path` lies on after resolving it with realpath (its nearest mount
// point at or above it), when that mount lies strictly below a removable root; none when
// the path cannot be resolved or its mount is not a removable drive's. A removable root
// that is itself a mount point is never such a mount.
std::optional<MountEntry> removable_mount_containing(const std::string& path);

struct EjectResult {
  enum class Status { kEjected, kNotStarted, kFailed };
  Status status = Status::kFailed;
  // kNotStarted: the system's text of why no program could be started; kFailed: the
  // failing program's standard error trimmed, else its standard output trimmed (else its
  // exit status, or the time limit that ended it).
  std::string detail;
};

// Unmounts `mount` and powers off its drive: `udisksctl unmount -b <device>` and then
// `udisksctl power-off -b <device>` when the mount's source is a device under /dev and
// udisksctl is on PATH, else `umount <mount point>`. Each program runs with `limit` as
// its time limit and is killed when it passes.
EjectResult eject_mount(const MountEntry& mount, std::chrono::milliseconds limit);

struct VolumeIdentity {
  std::string volume_uuid;  // the filesystem UUID, or "path:" + mount path
  std::string label;
  std::optional<std::int64_t> total_bytes;
  std::string mount_path;
};

// Identity without asking the system: "path:<mount>", the last component as label
// ("Internal Disk" for "/"), no capacity.
VolumeIdentity fallback_volume_identity(const std::string& mount_path);

// Asks the system about the volume mounted at `mount_path`.
class VolumeProbe {
 public:
  virtual ~VolumeProbe() = default;
  virtual VolumeIdentity identity(const std::string& mount_path) = 0;
};

// findmnt + statvfs; the fallback identity when there is no UUID.
class SystemVolumeProbe : public VolumeProbe {
 public:
  VolumeIdentity identity(const std::string& mount_path) override;
};

// Reads findmnt's JSON answer for one mount (exposed for tests).
VolumeIdentity identity_from_findmnt(const std::string& json, const std::string& mount_path);

}  // namespace tessary::platform
