/*
 * Restricts file access to a set of path patterns built from configured strings, where a leading
 * $HOME, $DATA or $CACHE is replaced by a root folder. Each pattern is kept as written and, when
 * its leading literal folders resolve elsewhere, also in that resolved form. `matches` compares a
 * path's components with the patterns. `open` checks the request as written, resolves it, checks
 * it again, opens it and then confirms that the opened descriptor is the checked file before
 * handing it over in an OpenedAsset that owns it. Errno values map to not found, forbidden or
 * failed.
 */
#include "access/asset_scope.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "app_config.h"
#include "platform/paths.h"

namespace tessary::access {
namespace {

// Empty components are dropped, so "/a//b/" gives {"a", "b"} and "/" gives no parts at all.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool has_wildcard(const std::string& part) {
  return part.find_first_of("*?[") != std::string::npos;
}

bool hidden(const std::string& name) {
  return !name.empty() && name[0] == '.';
}

// Matches path components [pi..] against pattern components [qi..].
bool match_parts(const std::vector<std::string>& pat, size_t qi,
                 const std::vector<std::string>& path, size_t pi) {
  if (qi == pat.size()) return pi == path.size();
  // A "**" tries every split point in turn but never steps past a hidden folder. For pattern
  // {"a","**","x"} and path {"a",".git","x"}, k=1 tries "x" against ".git", which fails, and then
  // stops because ".git" is hidden. The path {"a","x"} matches, with zero folders taken.
  if (pat[qi] == "**") {
    // Zero or more folders, none of them hidden.
    for (size_t k = pi; k <= path.size(); ++k) {
      if (match_parts(pat, qi + 1, path, k)) return true;
      if (k < path.size() && hidden(path[k])) return false;
    }
    return false;
  }
  if (pi == path.size()) return false;
  if (has_wildcard(pat[qi])) {
    // FNM_PERIOD keeps a wildcard from matching a leading dot, so "*.jpg" does not match ".a.jpg".
    if (fnmatch(pat[qi].c_str(), path[pi].c_str(), FNM_PERIOD) != 0) return false;
  } else if (pat[qi] != path[pi]) {
    return false;
  }
  return match_parts(pat, qi + 1, path, pi + 1);
}

// On failure this returns an empty string with `err` set, so callers test the result for
// emptiness.
std::string real_path(const std::string& path, int& err) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    err = errno;
    return {};
  }
  err = 0;
  return buf;
}

AssetStatus status_for_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return AssetStatus::kNotFound;
    case EACCES:
    case EPERM:
    // A symlink loop is refused rather than reported as a failure.
    case ELOOP:
      return AssetStatus::kForbidden;
    default:
      return AssetStatus::kFailed;
  }
}

OpenedAsset from_errno(int err) {
  return OpenedAsset(status_for_errno(err), std::strerror(err));
}

}  // namespace

OpenedAsset::OpenedAsset(int fd, std::uint64_t size, std::string path)
    : status_(AssetStatus::kOk), fd_(fd), size_(size), path_(std::move(path)) {}

OpenedAsset::~OpenedAsset() {
  if (fd_ >= 0) ::close(fd_);
}

OpenedAsset::OpenedAsset(OpenedAsset&& other) noexcept
    : status_(other.status_),
      error_(std::move(other.error_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      path_(std::move(other.path_)) {}

OpenedAsset& OpenedAsset::operator=(OpenedAsset&& other) noexcept {
  if (this != &other) {
    // The descriptor this object already holds is closed before it takes the other one.
    if (fd_ >= 0) ::close(fd_);
    status_ = other.status_;
    error_ = std::move(other.error_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

// After this call the caller owns the descriptor, and this object's destructor no longer closes
// it.
int OpenedAsset::release_fd() {
  return std::exchange(fd_, -1);
}

AssetScope::AssetScope(std::span<const std::string_view> patterns, const Roots& roots) {
  const std::pair<std::string_view, const std::string*> placeholders[] = {
      {"$HOME", &roots.home}, {"$DATA", &roots.data}, {"$CACHE", &roots.cache}};
  for (std::string_view raw : patterns) {
    std::string text(raw);
    bool dropped = false;
    for (const auto& [name, folder] : placeholders) {
      // Only a placeholder at the very start is replaced, and only the first one that matches. A
      // pattern whose root folder is empty is dropped entirely.
      if (!text.starts_with(name)) continue;
      if (folder->empty()) dropped = true;
      text = *folder + text.substr(name.size());
      break;
    }
    if (dropped) continue;
    Pattern written{split(text)};
    patterns_.push_back(written);
    // Also the form with the literal folders resolved (a home folder behind a symlink), so
    // resolved paths match too.
    std::string prefix;
    size_t literal = 0;
    while (literal < written.parts.size() && !has_wildcard(written.parts[literal])) {
      prefix += "/" + written.parts[literal];
      ++literal;
    }
    int err = 0;
    std::string resolved = prefix.empty() ? std::string() : real_path(prefix, err);
    if (!resolved.empty() && resolved != prefix) {
      Pattern real{split(resolved)};
      real.parts.insert(real.parts.end(), written.parts.begin() + static_cast<long>(literal),
                        written.parts.end());
      patterns_.push_back(std::move(real));
    }
  }
}

bool AssetScope::matches(std::string_view path) const {
  // Relative paths never match.
  if (!path.starts_with('/')) return false;
  auto parts = split(path);
  for (const auto& p : patterns_) {
    if (match_parts(p.parts, 0, parts, 0)) return true;
  }
  return false;
}

OpenedAsset AssetScope::open(std::string_view requested) const {
  // As written: absolute, no "." or ".." component, inside the scope (whose wildcards
  // refuse hidden names). A path outside is refused before the file system is asked
  // anything about it.
  if (!requested.starts_with('/') || requested.find('\0') != std::string_view::npos) {
    return OpenedAsset(AssetStatus::kForbidden, "");
  }
  for (const auto& part : split(requested)) {
    if (part == "." || part == "..") return OpenedAsset(AssetStatus::kForbidden, "");
  }
  if (!matches(requested)) return OpenedAsset(AssetStatus::kForbidden, "");

  int err = 0;
  std::string resolved = real_path(std::string(requested), err);
  if (resolved.empty()) return from_errno(err);
  // Checking the resolved path as well refuses an in-scope symlink that points outside the scope.
  if (!matches(resolved)) return OpenedAsset(AssetStatus::kForbidden, "");

  // O_NOFOLLOW refuses a final symlink swapped in after the realpath call. O_NONBLOCK keeps
  // opening a FIFO from blocking; it is cleared again below.
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return from_errno(errno);
  // From here on, `opened` owns the descriptor, so every early return closes it.
  OpenedAsset opened(fd, 0, resolved);
  // What was opened, not what was checked: a folder swapped for a symlink in between
  // shows here.
  std::string fd_link = "/proc/self/fd/" + std::to_string(fd);
  std::string actual = real_path(fd_link, err);
  // If /proc/self/fd cannot be resolved, `actual` is empty and the request is refused.
  if (actual != resolved) return OpenedAsset(AssetStatus::kForbidden, "");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return from_errno(errno);
  if (S_ISDIR(st.st_mode)) return OpenedAsset(AssetStatus::kFailed, std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return OpenedAsset(AssetStatus::kFailed, "not a regular file");
  // Reads are blocking file reads from here on.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return OpenedAsset(opened.release_fd(), static_cast<std::uint64_t>(st.st_size), resolved);
}

AssetScope configured_asset_scope() {
  auto text = [](const std::optional<std::filesystem::path>& folder) {
    std::string t = folder ? folder->string() : std::string();
    while (t.size() > 1 && t.ends_with('/')) t.pop_back();
    return t;
  };
  return AssetScope(config::kAssetScope,
                    AssetScope::Roots{text(platform::home_dir()),
                                      text(platform::app_data_dir(config::kIdentifier)),
                                      text(platform::app_cache_dir(config::kIdentifier))});
}

}  // namespace tessary::access
