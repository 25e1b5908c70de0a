/*
 * Reads the local file system for the file browser with POSIX calls, holding no state between
 * calls. Drives are gathered from the roots that platform::removable_roots returns. Each drive is
 * tested for camera-card folders, sized with statvfs, then ordered by a GLib lower-cased key.
 * Folder listings and the drive scan share for_each_listed_subfolder, so both skip dot names and
 * anything that is not a real directory. Each listed folder is opened once more to learn whether
 * it has a listable child. A text file is read in 64 KiB chunks under a byte cap, and ejecting
 * hands the mount found for a path to the platform layer.
 */
#include "jobs/file_browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "platform/volumes.h"

namespace tessary::jobs {
namespace {

// Ejecting waits this long for each program; udisks flushes the drive's cache first.
constexpr std::chrono::seconds kEjectTimeLimit{120};

auto logger() {
  return log::target("tessary_desktop_lib::commands::processing");
}

// Formats an errno value as strerror's text followed by "(os error N)"; callers copy errno right
// after the failing call so a later call cannot change it first.
std::string os_error(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

// A C string cannot carry a NUL byte: such a path would name another file.
bool has_nul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

// Deleter that lets a DirHandle close its stream, and with it the descriptor that fdopendir took
// over, on every return path.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The name as the sort compares it: every character replaced by its Unicode lower-case
// mapping (one character may become several).
std::string lower_case(const std::string& text) {
  // The explicit length lets g_utf8_strdown work on the whole string rather than stopping at a
  // terminator; if it returns null, the unchanged name becomes the key.
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = lowered != nullptr ? lowered : text;
  g_free(lowered);
  return out;
}

// "/" between the two unless `base` already ends with one.
std::string join_text(const std::string& base, const std::string& name) {
  // Example: "/mnt" and "CARD" give "/mnt/CARD"; "/" and "CARD" give "/CARD"; an empty base gives
  // the bare name.
  if (base.empty() || base.back() == '/') return base + name;
  return base + "/" + name;
}

// The entries of `dir` that are real directories (no-follow stat) with names not
// beginning with "."; unreadable entries are skipped. `visit` gets each raw name and
// returns false to stop.
template <class Visit>
void for_each_listed_subfolder(DIR* dir, Visit visit) {
  const int fd = ::dirfd(dir);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) return;  // end, or a read error: both end the listing
    const char* name = entry->d_name;
    // One test skips ".", ".." and hidden names alike.
    if (name[0] == '.') continue;
    struct stat st {};
    // fstatat works relative to the open directory's descriptor without following links, so a link
    // to a folder is dropped, and so is an entry that vanished or cannot be stat'ed.
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!visit(std::string(name))) return;
  }
}

bool has_listed_subfolder(int parent_fd, const std::string& name) {
  // Opened relative to the parent's descriptor. O_NOFOLLOW makes a name that became a link fail
  // instead of being followed, and O_DIRECTORY rejects anything but a folder.
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DirHandle dir(::fdopendir(fd));
  // When fdopendir fails the descriptor is not taken over, so it is closed here; on success the
  // DirHandle owns it.
  if (!dir) {
    ::close(fd);
    return false;
  }
  bool found = false;
  // Returning false after the first match ends the scan, so a large folder costs one qualifying
  // entry rather than a full read.
  for_each_listed_subfolder(dir.get(), [&](const std::string&) {
    found = true;
    return false;
  });
  return found;
}

template <class Entry>
void sort_by_lower_name(std::vector<Entry>& entries) {
  // Each key is computed once and kept beside its entry, instead of being lower-cased inside the
  // comparator on every comparison.
  std::vector<std::pair<std::string, Entry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.emplace_back(lower_case(e.name), std::move(e));
  // Compares the lowered keys as raw bytes: "Beta" and "beta" both key "beta" and stay in the
  // order read, while "alpha" sorts before "beta", which sorts before "Zeta" (key "zeta").
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.clear();
  for (auto& [key, e] : keyed) entries.push_back(std::move(e));
}

// The drives of every removable root, root by root in directory order.
std::vector<MountListing> read_drives() {
  std::vector<MountListing> out;
  for (const auto& root : platform::removable_roots()) {
    DirHandle dir(::opendir(root.c_str()));
    // A root that is missing or cannot be opened is skipped without error.
    if (!dir) continue;
    for_each_listed_subfolder(dir.get(), [&](const std::string& name) {
      // The raw name is used for the stat and statvfs probes; only the strings handed out are
      // converted lossily, so a name with invalid UTF-8 is still probed on disk.
      const std::string raw_path = join_text(root.string(), name);
      MountListing m;
      m.name = utf8::lossy(name);
      m.path = utf8::lossy(raw_path);
      m.total_bytes = volume_total_bytes(raw_path);
      m.is_camera = is_camera_card(raw_path);
      out.push_back(std::move(m));
      return true;
    });
  }
  return out;
}

}  // namespace

bool is_camera_card(const std::string& folder) {
  if (has_nul(folder)) return false;
  for (std::string_view name : kCameraCardFolders) {
    const std::string candidate = join_text(folder, std::string(name));
    struct stat st {};
    // Unlike the listing, ::stat follows links here; the first folder name that is a directory
    // answers true.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

std::optional<std::uint64_t> volume_total_bytes(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0) return std::nullopt;
  // f_blocks counts units of f_frsize, both widened to 64 bits before multiplying: 1,000,000
  // blocks of 4096 bytes give 4,096,000,000.
  return static_cast<std::uint64_t>(sv.f_blocks) * static_cast<std::uint64_t>(sv.f_frsize);
}

std::vector<MountListing> list_mounts() {
  auto drives = read_drives();
  sort_by_lower_name(drives);
  // Sorting first and then partitioning stably keeps the name order inside each group: cards
  // first, then the other drives, each by lowered name.
  std::stable_partition(drives.begin(), drives.end(),
                        [](const MountListing& m) { return m.is_camera; });
  return drives;
}

std::vector<MountListing> list_camera_cards() {
  auto drives = read_drives();
  // Filtering before the sort means only the cards are lower-cased.
  drives.erase(std::remove_if(drives.begin(), drives.end(),
                              [](const MountListing& m) { return !m.is_camera; }),
               drives.end());
  sort_by_lower_name(drives);
  return drives;
}

ipc::Json to_json(const MountListing& entry, bool with_camera_flag) {
  ipc::Json j;
  j["name"] = entry.name;
  j["path"] = entry.path;
  // A missing size goes out as JSON null rather than being left out.
  j["total_bytes"] = entry.total_bytes ? ipc::Json(*entry.total_bytes) : ipc::Json(nullptr);
  if (with_camera_flag) j["is_camera"] = entry.is_camera;
  return j;
}

std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !utf8::is_valid(home)) return "/";
  return home;
}

std::vector<DirectoryListing> list_directory(const std::string& path) {
  std::vector<DirectoryListing> out;
  // An empty path, or one holding a NUL, gets no entries before any system call is made.
  if (path.empty() || has_nul(path)) return out;
  DirHandle dir(::opendir(path.c_str()));
  if (!dir) return out;
  const int fd = ::dirfd(dir.get());
  for_each_listed_subfolder(dir.get(), [&](const std::string& name) {
    DirectoryListing e;
    e.name = utf8::lossy(name);
    e.path = join_text(path, e.name);
    // Probed through the listing's own descriptor: one extra open and partial read per listed
    // subfolder.
    e.has_children = has_listed_subfolder(fd, name);
    out.push_back(std::move(e));
    return true;
  });
  sort_by_lower_name(out);
  return out;
}

ipc::Json to_json(const DirectoryListing& entry) {
  ipc::Json j;
  j["path"] = entry.path;
  j["name"] = entry.name;
  j["has_children"] = entry.has_children;
  return j;
}

std::string read_text_file(const std::string& path) {
  if (has_nul(path)) throw Error("stat failed: file name contained an unexpected NUL byte");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw Error("stat failed: " + os_error(errno));
  auto too_large = [](std::uint64_t size) {
    return Error(fmt::format("file too large ({} bytes, max {})", size, kMaxTextFileBytes));
  };
  // The stat size is checked before opening, so an oversized regular file is refused without
  // reading a byte.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxTextFileBytes) {
    throw too_large(static_cast<std::uint64_t>(st.st_size));
  }
  // Non-blocking open so that a FIFO without a writer cannot hold the command forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw Error("read failed: " + os_error(errno));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw Error("read failed: " + os_error(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A file that grew since the stat, or a device without a size, is cut off here.
    if (text.size() > kMaxTextFileBytes) {
      ::close(fd);
      throw too_large(text.size());
    }
  }
  ::close(fd);
  // UTF-8 is checked only once the whole file is in, so a multibyte sequence split across two
  // chunk reads is not taken for an error.
  if (!utf8::is_valid(text)) throw Error("read failed: stream did not contain valid UTF-8");
  return text;
}

void eject_volume(const std::string& path) {
  auto mount = platform::removable_mount_containing(path);
  if (!mount) throw Error("Refusing to eject non-volume path: " + path);
  logger()->info("ejecting {} ({})", mount->mount_point, mount->source);
  // Blocks for up to kEjectTimeLimit for each program the platform layer runs.
  const auto result = platform::eject_mount(*mount, kEjectTimeLimit);
  // Each status ends in a return or a throw, mapping the platform outcome to the texts the header
  // promises.
  switch (result.status) {
    case platform::EjectResult::Status::kEjected:
      return;
    case platform::EjectResult::Status::kNotStarted:
      throw Error("Failed to invoke diskutil: " + result.detail);
    case platform::EjectResult::Status::kFailed:
      throw Error("diskutil eject failed: " + result.detail);
  }
}

}  // namespace tessary::jobs
