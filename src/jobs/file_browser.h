// The file browser's look at the local file system, outside the catalog: the removable
// drives and which of them are camera cards, the subfolders of a folder, a small text
// file's content, and ejecting a drive. No state, no database; listings never fail (what
// cannot be read is left out), text from file names is UTF-8 with invalid sequences
// replaced by U+FFFD.
//
// The drives are the folders directly inside the removable roots (/media/<user>,
// /run/media/<user>, /mnt; see platform/volumes.h), which stand for macOS's "/Volumes":
// directories only, never a symbolic link, never a name beginning with ".".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/payload.h"

namespace tessary::jobs {

// The folders that make a drive a camera card, tested in this order.
inline constexpr std::array<std::string_view, 7> kCameraCardFolders = {
    "DCIM", "MISC", "AVCHD", "PRIVATE", "XDROOT", "M4ROOT", "BDMV"};

// True when `folder` joined with one of kCameraCardFolders is a directory (links
// followed). The names are tested as written.
bool is_camera_card(const std::string& folder);

// The size of the file system holding `path`: statvfs's block count times its
// fundamental block size; none when statvfs fails.
std::optional<std::uint64_t> volume_total_bytes(const std::string& path);

struct MountListing {
  std::string name;  // the drive's folder name
  std::string path;  // its removable root joined with the name
  std::optional<std::uint64_t> total_bytes;
  bool is_camera = false;
};

// Every drive, camera cards first, then by name after full Unicode lower-casing (UTF-8
// byte order); equal names keep the order they were read in (root by root, directory
// order).
std::vector<MountListing> list_mounts();

// The camera cards alone, by lower-cased name.
std::vector<MountListing> list_camera_cards();

// {name, path, total_bytes, is_camera}; `with_camera_flag` false leaves out is_camera.
ipc::Json to_json(const MountListing& entry, bool with_camera_flag);

// $HOME, or "/" when it is unset or not valid UTF-8.
std::string home_dir();

struct DirectoryListing {
  std::string path;  // the listed folder's path as given, "/" and the name
  std::string name;
  bool has_children = false;  // holds a subfolder that would itself be listed
};

// The real subfolders of `path` (no symbolic links, no names beginning with "."), by
// lower-cased name. `path` is used as given; one that cannot be read gives no entries.
std::vector<DirectoryListing> list_directory(const std::string& path);

ipc::Json to_json(const DirectoryListing& entry);

// Text files read whole are capped at this many bytes.
inline constexpr std::uint64_t kMaxTextFileBytes = 16 * 1024 * 1024;

// The whole content of a file (links followed) as UTF-8 text. Throws tessary::Error:
// "stat failed: {}", "file too large ({} bytes, max {})", "read failed: {}".
std::string read_text_file(const std::string& path);

// Unmounts the removable drive that `path` (or the folder it lies in) is mounted from and
// powers it off. Throws tessary::Error: "Refusing to eject non-volume path: {}" when the
// resolved path does not lie on a mount below a removable root (nothing is run then),
// "Failed to invoke diskutil: {}" when no program could be started, "diskutil eject
// failed: {}" with the program's error output when it failed.
void eject_volume(const std::string& path);

}  // namespace tessary::jobs
