// Which drive is mounted where, asked once per mount.
//
// The identity of a mount is cached per (mount path, device number) for the life of the
// process, so a drive that stays mounted is probed once, and another drive that later
// mounts at the same path (a different device number) is probed again.
//
// Online rule: a drive row is online when its mount path is a mount point now and, for a
// drive known by its filesystem UUID, the volume mounted there has that UUID. Camera cards
// often share one label and mount at the same path one after another; without the UUID
// check one card's row would read the other card's files.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/volumes.h"

namespace tessary::catalog {

class VolumeIdentities {
 public:
  explicit VolumeIdentities(std::shared_ptr<platform::VolumeProbe> probe)
      : probe_(std::move(probe)) {}

  // Asks the probe about a mount, uncached (the ingest records what it finds).
  platform::VolumeIdentity identity(const std::string& mount_path) { return probe_->identity(mount_path); }

  // The UUID of the volume mounted at `mount_path` (none for a "path:" identity), cached.
  std::optional<std::string> uuid_at(const std::string& mount_path);

  bool is_online(const std::optional<std::string>& mount_path, const std::string& volume_uuid);

 private:
  std::shared_ptr<platform::VolumeProbe> probe_;
  std::mutex mu_;
  std::map<std::pair<std::string, dev_t>, std::optional<std::string>> cache_;
};

}  // namespace tessary::catalog
