/*
 * Walks a folder tree, collecting supported photo files into an ordered map keyed by parent folder
 * and lower-cased stem. walk also counts the kept files into a counter passed by reference.
 * make_group then turns each key's files into one PhotoGroup with a primary, a secondary and
 * role-tagged members. Groups come out in map key order.
 */
#include "catalog/photo_groups.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "catalog/photo_kind.h"
#include "core/utf8.h"

namespace tessary::catalog {
namespace {

namespace fs = std::filesystem;

struct Found {
  std::string name;  // file name bytes, for the in-folder order
  std::string path;
  PhotoKind kind;
};

using Groups = std::map<std::pair<std::string, std::string>, std::vector<Found>>;

// Only ASCII letters change, so non-ASCII bytes in a stem must match exactly for files to group.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A failure to open or advance a folder silently ends that folder. symlink_status makes links
// neither directory nor regular, so they are skipped. Dot-files are skipped, but dot-folders are
// entered, because the name check comes after the directory branch.
void walk(const fs::path& dir, Groups& groups, size_t& kept) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    std::error_code type_ec;
    const auto type = it->symlink_status(type_ec).type();
    if (type_ec) continue;
    if (type == fs::file_type::directory) {
      walk(path, groups, kept);
      continue;
    }
    if (type != fs::file_type::regular) continue;
    const std::string name = path.filename().native();
    if (name.starts_with('.')) continue;
    const PhotoKind kind = photo_kind_of(utf8::lossy(path.native()));
    if (kind == PhotoKind::Unsupported) continue;
    ++kept;
    // DSC_0001.NEF and dsc_0001.jpg in one folder both key to (folder, "dsc_0001").
    auto key = std::make_pair(utf8::lossy(path.parent_path().native()),
                              ascii_lower(utf8::lossy(path.stem().native())));
    groups[std::move(key)].push_back(Found{name, path.native(), kind});
  }
}

PhotoGroup make_group(std::vector<Found> files) {
  // All files of a key share one folder, so the names give the path order.
  std::sort(files.begin(), files.end(),
            [](const Found& a, const Found& b) { return a.name < b.name; });
  const Found* first_raw = nullptr;
  const Found* first_image = nullptr;
  for (const auto& f : files) {
    if (f.kind == PhotoKind::Raw && !first_raw) first_raw = &f;
    if (f.kind == PhotoKind::Image && !first_image) first_image = &f;
  }
  const bool mixed = first_raw && first_image;
  PhotoGroup g;
  // walk keeps only Raw or Image files, so every group has one of the two pointers set.
  // first_image is read here only when no raw exists.
  g.primary = first_raw ? first_raw->path : first_image->path;
  g.secondary = first_image ? first_image->path : g.primary;
  for (const auto& f : files) {
    // Roles differ only in a group holding both kinds. A lone NEF or lone JPG gets "original", and
    // a TIFF beside a NEF is tagged "jpeg".
    std::string role = !mixed ? "original" : f.kind == PhotoKind::Raw ? "raw" : "jpeg";
    g.members.push_back(GroupMember{f.path, std::move(role)});
  }
  return g;
}

}  // namespace

std::pair<std::vector<PhotoGroup>, size_t> scan_photo_groups(const std::string& root) {
  Groups groups;
  size_t kept = 0;
  walk(fs::path(root), groups, kept);
  std::vector<PhotoGroup> out;
  out.reserve(groups.size());
  for (auto& [key, files] : groups) out.push_back(make_group(std::move(files)));
  return {std::move(out), kept};
}

}  // namespace tessary::catalog
