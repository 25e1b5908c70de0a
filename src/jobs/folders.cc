/*
 * Folder create, rename, move and trash, built on stat/lstat checks, a component-wise view of path
 * text, and renameat2 with RENAME_NOREPLACE. Each public operation checks its paths, then the
 * trimmed name, then joins the target as text and checks that nothing is there, and only then
 * makes its one system call. Components never touches the file system; it serves only the parent,
 * name and containment checks. A path holding a NUL byte makes the stat helpers answer false and
 * rename_no_replace return EINVAL, so the shortened C string never reaches the system.
 */
#include "jobs/folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/utf8.h"
#include "platform/trash.h"

namespace tessary::jobs {
namespace {

constexpr const char* kNulInName = "file name contained an unexpected NUL byte";

// The C library's text plus the number, e.g. ENOENT gives "No such file or directory (os error
// 2)".
std::string os_error(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

// A std::string can hold NUL bytes that c_str() would silently cut at, so each path is checked
// before it becomes a C string.
bool has_nul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder; any stat failure reads as "not a
  // folder".
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool something_at(const std::string& path) {
  struct stat st {};
  // lstat reads the entry itself, so a dangling link at the path still counts as something being
  // there.
  return !has_nul(path) && ::lstat(path.c_str(), &st) == 0;
}

// A path split into components the way the checks compare them: empty components and
// "." are dropped (a "." at the start of a relative path is kept), ".." is kept as
// written, and nothing is resolved.
struct Components {
  bool absolute = false;
  std::vector<std::string> parts;

  explicit Components(const std::string& path) {
    absolute = !path.empty() && path[0] == '/';
    size_t i = 0;
    // Runs through i == size so the text after the last slash is taken too; e.g. "/a//./b/" gives
    // absolute with parts {"a","b"}, and "./x" gives {".","x"}.
    while (i <= path.size()) {
      size_t slash = path.find('/', i);
      if (slash == std::string::npos) slash = path.size();
      std::string part = path.substr(i, slash - i);
      if (!part.empty() && (part != "." || (!absolute && i == 0))) parts.push_back(part);
      i = slash + 1;
    }
  }

  // Trailing slashes and doubled slashes vanish in the split, so "/p/" equals "/p".
  bool operator==(const Components& o) const { return absolute == o.absolute && parts == o.parts; }

  bool starts_with(const Components& base) const {
    // Whole components are compared, so "/ab" does not start with "/a", while a path does start
    // with itself.
    return absolute == base.absolute && parts.size() >= base.parts.size() &&
           std::equal(base.parts.begin(), base.parts.end(), parts.begin());
  }

  // The path without its last component; none for a root or an empty path.
  std::optional<Components> parent() const {
    // For "x" the parent is a relative path with no parts, whose text is "", so join_text then
    // yields just the new name.
    if (parts.empty()) return std::nullopt;
    Components p = *this;
    p.parts.pop_back();
    return p;
  }

  // The last component when it is an ordinary name (not "." or "..").
  std::optional<std::string> file_name() const {
    if (parts.empty() || parts.back() == "." || parts.back() == "..") return std::nullopt;
    return parts.back();
  }

  std::string text() const {
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
      if (k > 0) out += "/";
      out += parts[k];
    }
    return out;
  }
};

// "/" between the two unless `base` is empty or already ends with one.
std::string join_text(const std::string& base, const std::string& name) {
  // e.g. ("/p", "n") gives "/p/n", ("/p/", "n") gives "/p/n", and ("", "n") gives "n".
  if (base.empty() || base.back() == '/') return base + name;
  return base + "/" + name;
}

// The checks every new folder name passes, in their order; returns the trimmed name.
std::string checked_name(const std::string& raw, const char* empty_message) {
  // Trimming comes first, so a name of only spaces gets the empty-name message, not a later one.
  std::string name(utf8::trim(raw));
  if (name.empty()) throw Error(empty_message);
  if (name.find_first_of("/\\") != std::string::npos) {
    throw Error("folder name cannot contain slashes");
  }
  if (name == "." || name == "..") throw Error("folder name cannot be '.' or '..'");
  return name;
}

}  // namespace

int rename_no_replace(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return EINVAL;
  // AT_FDCWD resolves relative paths against the current directory; the error number is returned
  // instead of -1.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

std::string create_folder(const std::string& parent_path, const std::string& raw_name) {
  if (!is_folder(parent_path)) throw Error("parent is not a directory: " + parent_path);
  const std::string name = checked_name(raw_name, "folder name is required");
  const std::string target = join_text(parent_path, name);
  if (something_at(target)) {
    throw Error(fmt::format("a file or folder named {} already exists here", name));
  }
  if (has_nul(target)) throw Error(std::string("create_dir failed: ") + kNulInName);
  // Creates only the last component; a missing parent was already refused by is_folder.
  if (::mkdir(target.c_str(), 0777) != 0) throw Error("create_dir failed: " + os_error(errno));
  return target;
}

std::string rename_folder(const std::string& path, const std::string& new_name) {
  if (!is_folder(path)) throw Error("not a directory: " + path);
  const std::string name = checked_name(new_name, "new name is required");
  const auto parent = Components(path).parent();
  if (!parent) throw Error("folder has no parent");
  // The parent is rebuilt from components, so "/p/a/" renames within "/p".
  const std::string target = join_text(parent->text(), name);
  if (something_at(target)) {
    throw Error(fmt::format("a file or folder named {} already exists here", name));
  }
  if (has_nul(target)) throw Error(std::string("rename failed: ") + kNulInName);
  // The no-replace flag still refuses an entry that appeared at the target after something_at
  // looked.
  if (int err = rename_no_replace(path, target); err != 0) {
    throw Error("rename failed: " + os_error(err));
  }
  return target;
}

std::string move_folder(const std::string& path, const std::string& dest_parent) {
  if (!is_folder(path)) throw Error("not a directory: " + path);
  if (!is_folder(dest_parent)) throw Error("destination is not a directory: " + dest_parent);
  const Components source(path);
  const auto name = source.file_name();
  if (!name) throw Error("folder has no name");
  const Components dest(dest_parent);
  // Compares by components: moving "/p/a" into "/p/" is refused here, because both sides reduce to
  // {"p"}.
  if (source.parent() == dest) throw Error("already in that folder");
  // Also catches dest equal to source, e.g. "/p/a" into "/p/a".
  if (dest.starts_with(source)) {
    throw Error("can't move a folder into itself or a subfolder of itself");
  }
  // Joined onto dest_parent as written, not onto its normalized text.
  const std::string target = join_text(dest_parent, *name);
  if (something_at(target)) {
    throw Error(fmt::format("a file or folder named {} already exists there", *name));
  }
  if (int err = rename_no_replace(path, target); err != 0) {
    // EXDEV is the error rename gives across file systems; no copy is attempted.
    if (err == EXDEV) {
      throw Error("can't move across drives yet — copy it manually in Finder instead");
    }
    throw Error("move failed: " + os_error(err));
  }
  return target;
}

void trash_folder(const std::string& path) {
  if (!is_folder(path)) throw Error("not a directory: " + path);
  try {
    platform::move_to_trash(path);
  } catch (const Error& e) {
    // Only tessary::Error is rewrapped with the prefix; any other exception passes through
    // unchanged.
    throw Error(std::string("trash failed: ") + e.what());
  }
}

}  // namespace tessary::jobs
