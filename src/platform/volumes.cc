/*
 * Parses /proc/self/mountinfo into MountEntry values and checks them against the removable roots
 * under /media/<user>, /run/media/<user> and /mnt to tell removable drives' mounts from other
 * mounts. eject_mount runs udisksctl or umount by absolute path through run_process and turns the
 * outcome into an EjectResult. SystemVolumeProbe asks findmnt for JSON, reads the UUID and label
 * through identity_from_findmnt and adds statvfs capacity. It falls back to a path-based identity
 * when findmnt fails or reports no UUID.
 */
#include "platform/volumes.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/utf8.h"
#include "platform/process.h"

namespace tessary::platform {
namespace fs = std::filesystem;
namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as three octal digits.
std::string unescape_octal(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      // Example: "My\040Disk" gives "My Disk": stoi reads "040" in base 8 as 32, a blank, and i
      // then skips past the three digits.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string last_component(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  std::string name = p.filename().string();
  // lexically_normal keeps a trailing slash as an empty filename, so "/media/u/Disk/" gives "Disk"
  // from the parent, while "/" gives an empty name.
  if (name.empty()) name = p.parent_path().filename().string();  // trailing slash
  return name;
}

bool is_below(const fs::path& path, const fs::path& root) {
  auto rel = path.lexically_relative(root);
  // lexically_relative yields "." for the root itself and an empty path when the two cannot be
  // related, so only a path strictly below root passes; "/media/u/Disk" below "/media/u" gives
  // "Disk".
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}
// True when `path` is `mount` or lies below it, compared component by component.
bool lies_on(const std::string& path, const std::string& mount) {
  if (mount == "/") return !path.empty() && path[0] == '/';
  // The separator test keeps "/media/u/Disk2" from counting as lying on mount "/media/u/Disk".
  return path == mount || (path.size() > mount.size() &&
                           path.compare(0, mount.size(), mount) == 0 && path[mount.size()] == '/');
}

std::optional<std::string> real_path(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> find_on_path(const std::string& program) {
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry means the working folder; a program from there is never run.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + program;
      struct stat st {};
      // Only a regular, executable file counts, and the first match in PATH order wins.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Runs one step of an eject; false with `result` filled in when it failed.
bool run_eject_step(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                    EjectResult& result) {
  ProcessOptions options;
  options.search_path = false;
  options.output_limit = 1 << 20;
  ProcessResult r;
  try {
    // A throw from run_process means the program never ran, so it maps to kNotStarted rather than
    // kFailed.
    r = run_process(argv, options, {}, limit);
  } catch (const std::exception& e) {
    result.status = EjectResult::Status::kNotStarted;
    result.detail = e.what();
    return false;
  }
  if (r.success()) return true;
  result.status = EjectResult::Status::kFailed;
  std::string err = utf8::lossy(r.err), out = utf8::lossy(r.out);
  std::string_view text = utf8::trim(err);
  if (text.empty()) text = utf8::trim(out);
  // A timeout wins over any output; a 90000 ms limit reads "did not finish within 90 s", the cast
  // dropping any fraction of a second.
  if (r.timed_out) {
    result.detail = fmt::format("{} did not finish within {} s", argv[0],
                                std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  } else if (!text.empty()) {
    result.detail = std::string(text);
  } else if (r.term_signal != 0) {
    result.detail = fmt::format("{} ended by signal {}", argv[0], r.term_signal);
  } else {
    result.detail = fmt::format("{} exited with status {}", argv[0], r.exit_code);
  }
  return false;
}


}  // namespace
std::optional<MountEntry> removable_mount_containing(const std::string& path) {
  // Resolving first makes a path reached through links count on the mount it really lies on.
  auto resolved = real_path(path);
  if (!resolved) return std::nullopt;
  // The nearest mount point at or above the path; of mounts stacked on one point the last
  // one mounted is the one in effect.
  std::optional<MountEntry> found;
  for (auto& m : read_mounts()) {
    if (!lies_on(*resolved, m.mount_point)) continue;
    // Every matching mount point is an ancestor of the path, so the longest is the nearest; ">="
    // lets a later entry at the same point replace an earlier one, which leaves the last one
    // mounted.
    if (!found || m.mount_point.size() >= found->mount_point.size()) found = std::move(m);
  }
  if (!found) return std::nullopt;
  // Each root is tried as written and as realpath resolves it, so a root reached through a link
  // still matches mountinfo's resolved points; is_below is strict, so a mount at a root itself is
  // refused.
  for (const auto& root : removable_roots()) {
    auto real_root = real_path(root.string());
    if (is_below(found->mount_point, root) ||
        (real_root && is_below(found->mount_point, *real_root))) {
      return found;
    }
  }
  return std::nullopt;
}

EjectResult eject_mount(const MountEntry& mount, std::chrono::milliseconds limit) {
  EjectResult result;
  const bool block_device = mount.source.rfind("/dev/", 0) == 0;
  auto udisksctl = block_device ? find_on_path("udisksctl") : std::nullopt;
  if (udisksctl) {
    // The drive is powered off only after the unmount succeeded; on either failure result already
    // holds that step's status and detail.
    if (!run_eject_step({*udisksctl, "unmount", "-b", mount.source}, limit, result) ||
        !run_eject_step({*udisksctl, "power-off", "-b", mount.source}, limit, result)) {
      return result;
    }
  } else {
    auto umount = find_on_path("umount");
    if (!umount) {
      result.status = EjectResult::Status::kNotStarted;
      // With no umount on PATH the detail is the text of strerror(ENOENT) followed by the number
      // ENOENT.
      result.detail = fmt::format("{} (os error {})", std::strerror(ENOENT), ENOENT);
      return result;
    }
    if (!run_eject_step({*umount, mount.mount_point}, limit, result)) return result;
  }
  result.status = EjectResult::Status::kEjected;
  return result;
}


std::vector<MountEntry> read_mounts() {
  std::vector<MountEntry> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount_point, options, field;
    // The fixed fields are mount id, parent id, device, root, mount point and options; a line with
    // fewer is skipped.
    if (!(fields >> id >> parent >> devno >> root >> mount_point >> options)) continue;
    // Skips the optional fields up to the "-" separator, after which come the filesystem type and
    // the source.
    while (fields >> field && field != "-") {
    }
    MountEntry e;
    e.mount_point = unescape_octal(mount_point);
    fields >> e.fs_type >> e.source;
    e.source = unescape_octal(e.source);
    out.push_back(std::move(e));
  }
  return out;
}

dev_t device_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

bool is_mount_point(const fs::path& path) {
  if (path == "/") return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  // Following links gives an absolute path comparable with mountinfo's unescaped mount points.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return false;
  if (canonical == "/") return true;
  auto mounts = read_mounts();
  // A readable table decides alone: a folder absent from it is no mount point even when it lies on
  // another device.
  if (!mounts.empty()) {
    for (const auto& m : mounts) {
      if (m.mount_point == canonical.string()) return true;
    }
    return false;
  }
  // No mount table: a different device than the parent's marks a mount.
  struct stat parent {};
  if (::stat(canonical.parent_path().c_str(), &parent) != 0) return false;
  return parent.st_dev != st.st_dev;
}

std::vector<fs::path> removable_roots() {
  std::string user;
  // The passwd name of the effective user wins over $USER; with neither, only /mnt is returned.
  if (struct passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) {
    user = pw->pw_name;
  } else if (const char* u = std::getenv("USER")) {
    user = u;
  }
  std::vector<fs::path> roots;
  if (!user.empty()) {
    roots.push_back(fs::path("/media") / user);
    roots.push_back(fs::path("/run/media") / user);
  }
  // The order is /media/<user>, /run/media/<user>, then /mnt, which is the order the callers walk.
  roots.emplace_back("/mnt");
  return roots;
}

std::vector<fs::path> mounted_removable_volumes() {
  std::vector<fs::path> out;
  for (const auto& root : removable_roots()) {
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    // Errors come back as codes: a missing root is skipped, and an error during listing ends that
    // root only.
    for (; !ec && it != end; it.increment(ec)) {
      const auto& entry = *it;
      std::string name = entry.path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      std::error_code sec;
      // is_directory follows links, so the is_symlink test is what keeps linked folders out.
      if (!entry.is_directory(sec) || entry.is_symlink(sec)) continue;
      if (is_mount_point(entry.path())) out.push_back(entry.path());
    }
  }
  return out;
}

std::string mount_for_folder(const std::string& folder) {
  fs::path path = fs::path(folder).lexically_normal();
  // "/media/u/Disk/" normalizes with an empty filename, so the trailing slash is dropped to
  // "/media/u/Disk".
  if (path.has_filename() == false && path.has_parent_path()) path = path.parent_path();
  for (const auto& root : removable_roots()) {
    if (!is_below(path, root)) continue;
    // Walks upward while strictly below the root, so the root itself is never returned;
    // "/media/u/Disk/DCIM" tests DCIM, then Disk. The first mount point found, in root order, is
    // returned.
    for (fs::path p = path; is_below(p, root); p = p.parent_path()) {
      if (is_mount_point(p)) return p.string();
    }
  }
  return "/";
}

VolumeIdentity fallback_volume_identity(const std::string& mount_path) {
  std::string label = last_component(mount_path);
  return VolumeIdentity{"path:" + mount_path, label.empty() ? "Internal Disk" : label,
                        std::nullopt, mount_path};
}

VolumeIdentity identity_from_findmnt(const std::string& json, const std::string& mount_path) {
  // Parsing without exceptions gives a discarded value for bad JSON, which is no object and so
  // takes the fallback.
  auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("filesystems") || !doc["filesystems"].is_array() ||
      doc["filesystems"].empty()) {
    return fallback_volume_identity(mount_path);
  }
  const auto& fsys = doc["filesystems"][0];
  // A missing or non-string field reads as empty text.
  auto text = [&fsys](const char* key) -> std::string {
    auto it = fsys.find(key);
    return it != fsys.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string uuid = text("uuid");
  if (uuid.empty()) return fallback_volume_identity(mount_path);
  std::string label = text("label");
  if (label.empty()) {
    label = last_component(mount_path);
    // Reached only when the mount path has no last component, as for "/"; the fallback identity
    // uses "Internal Disk" there instead.
    if (label.empty()) label = "Untitled";
  }
  return VolumeIdentity{uuid, label, std::nullopt, mount_path};
}

VolumeIdentity SystemVolumeProbe::identity(const std::string& mount_path) {
  ProcessResult r;
  try {
    r = run_process({"findmnt", "-J", "-b", "-o", "TARGET,SOURCE,UUID,LABEL,SIZE",
                     "--mountpoint", mount_path},
                    {}, {}, std::chrono::seconds(10));
  } catch (const std::exception&) {
    return fallback_volume_identity(mount_path);
  }
  if (!r.success()) return fallback_volume_identity(mount_path);
  VolumeIdentity id = identity_from_findmnt(r.out, mount_path);
  // A "path:" identity means no UUID was found, and it is returned without capacity.
  if (id.volume_uuid.rfind("path:", 0) == 0) return id;
  struct statvfs sv {};
  if (::statvfs(mount_path.c_str(), &sv) == 0) {
    // Capacity is total blocks times fragment size, e.g. 1000000 × 4096 = 4096000000 bytes; a
    // failed statvfs leaves it empty.
    id.total_bytes = static_cast<std::int64_t>(sv.f_blocks) * static_cast<std::int64_t>(sv.f_frsize);
  }
  return id;
}

}  // namespace tessary::platform
