/*
 * Finds the filesystem UUID of the volume mounted at a path, caches it per mount path and device,
 * and uses it to decide whether a catalogued drive row is online.
 */
#include "catalog/volume_identities.h"

namespace tessary::catalog {

std::optional<std::string> VolumeIdentities::uuid_at(const std::string& mount_path) {
  auto key = std::make_pair(mount_path, platform::device_of(mount_path));
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  // The probe runs a process: never under the lock.
  auto id = probe_->identity(mount_path);
  std::optional<std::string> uuid;
  // An identity starting with "path:" carries no UUID, so it is cached as an empty optional and
  // uuid_at answers none for it.
  if (id.volume_uuid.rfind("path:", 0) != 0) uuid = id.volume_uuid;
  std::lock_guard lock(mu_);
  // If another thread cached this key meanwhile, emplace keeps that entry, but this call still
  // returns its own probe's result.
  cache_.emplace(key, uuid);
  return uuid;
}

bool VolumeIdentities::is_online(const std::optional<std::string>& mount_path,
                                 const std::string& volume_uuid) {
  if (!mount_path || !platform::is_mount_point(*mount_path)) return false;
  // A "path:" row is known only by where it mounts, so being a mount point is enough.
  if (volume_uuid.rfind("path:", 0) == 0) return true;
  return uuid_at(*mount_path) == volume_uuid;
}

}  // namespace tessary::catalog
