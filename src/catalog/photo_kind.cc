/*
 * Classifies names by extension against two fixed lists, finds XMP sidecars beside raw files, and
 * lists the photo files of a folder. list_photo_paths stats its argument and either classifies a
 * lone file or walks the folder. list_photo_files then describes each path with stat and
 * read_capture_time.
 */
#include "catalog/photo_kind.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <system_error>

#include "core/utf8.h"

namespace tessary::catalog {
namespace {

namespace fs = std::filesystem;

// Every entry is three or four letters long. photo_kind_of rejects other lengths before looking
// here, so a longer extension would need that check changed.
constexpr std::array<std::string_view, 10> kImageExtensions = {
    "jpg", "jpe", "tif", "png", "jpeg", "jfif", "heic", "heif", "tiff", "webp"};
constexpr std::array<std::string_view, 15> kRawExtensions = {"cr2", "cr3", "nef", "nrw", "arw",
                                                             "sr2", "raf", "orf", "rw2", "dng",
                                                             "pef", "srw", "x3f", "iiq", "3fr"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(const auto& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The name's extension: the text after its last '.', unless that '.' starts the name.
std::optional<std::string_view> extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// For example, "IMG.CR2" gives "IMG", while ".hidden" and "README" give the whole name.
std::string_view stem_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// stat follows links, so a link to a regular file counts as a sidecar.
bool is_regular_file_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// file_name falls back to the full path when the last component is empty, "." or "..", as for
// "/photos/". A failed stat leaves size 0 and no modified time, and a modification time before
// 1970 is dropped.
PhotoFileEntry describe(const fs::path& path, PhotoKind kind) {
  PhotoFileEntry e;
  e.file_path = utf8::lossy(path.native());
  std::string name = path.filename().native();
  e.file_name = name.empty() || name == "." || name == ".." ? e.file_path : utf8::lossy(name);
  if (auto ext = extension_of(name)) e.extension = ascii_lower(utf8::lossy(*ext));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    e.file_size = static_cast<uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) e.modified_at = static_cast<uint64_t>(st.st_mtim.tv_sec);
  }
  e.capture_at = read_capture_time(path);
  e.kind = kind;
  return e;
}

// Depth-first, each folder's entries in the order the file system gives them; a
// subfolder's contents come right after the subfolder itself.
void walk(const fs::path& dir, bool recursive, std::vector<PhotoPath>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    auto type = entry.symlink_status(type_ec).type();
    if (type_ec) continue;
    if (type == fs::file_type::regular) {
      auto kind = photo_kind_of(utf8::lossy(entry.path().native()));
      if (kind != PhotoKind::Unsupported) out.push_back({entry.path(), kind});
    } else if (type == fs::file_type::directory && recursive) {
      walk(entry.path(), recursive, out);
    }
  }
}

}  // namespace

// Takes the text after the last '.' anywhere in the string, a leading dot included. So "IMG.JPG"
// is Image, bare "cr2" is Raw, and ".nef" is Raw, whereas extension_of would give it none. A dot
// only in a folder name, as in "/a.b/photo", leaves "b/photo", which is too long and so
// Unsupported.
PhotoKind photo_kind_of(std::string_view text) {
  std::string lower = ascii_lower(text);
  auto dot = lower.rfind('.');
  std::string_view piece =
      dot == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(dot + 1);
  if (piece.size() != 3 && piece.size() != 4) return PhotoKind::Unsupported;
  if (contains(kImageExtensions, piece)) return PhotoKind::Image;
  if (contains(kRawExtensions, piece)) return PhotoKind::Raw;
  return PhotoKind::Unsupported;
}

// Non-raw paths come back unchanged. For "/a/IMG_1.CR2" it tries "/a/IMG_1.xmp" and then
// "/a/IMG_1.CR2.xmp". Each candidate is tried only when its base text is valid UTF-8.
std::string xmp_sidecar_path(const std::string& photo_path) {
  if (photo_kind_of(photo_path) != PhotoKind::Raw) return photo_path;
  fs::path photo(photo_path);
  std::string name = photo.filename().native();
  // A path ending in a separator has an empty file name and is returned as given.
  if (photo_path.empty() || name.empty() || !photo.has_relative_path()) return photo_path;
  fs::path parent = photo.parent_path();
  std::string_view stem = stem_of(name);
  if (utf8::is_valid(stem)) {
    auto candidate = parent / (std::string(stem) + ".xmp");
    if (is_regular_file_following_links(candidate)) return utf8::lossy(candidate.native());
  }
  if (utf8::is_valid(name)) {
    auto candidate = parent / (name + ".xmp");
    if (is_regular_file_following_links(candidate)) return utf8::lossy(candidate.native());
  }
  return photo_path;
}

nlohmann::ordered_json to_json(const PhotoFileEntry& e) {
  nlohmann::ordered_json j;
  j["file_path"] = e.file_path;
  j["file_name"] = e.file_name;
  j["file_size"] = e.file_size;
  j["modified_at"] = e.modified_at ? nlohmann::ordered_json(*e.modified_at) : nullptr;
  j["capture_at"] = e.capture_at ? nlohmann::ordered_json(*e.capture_at) : nullptr;
  // Anything not Raw is reported as "direct".
  j["kind"] = e.kind == PhotoKind::Raw ? "raw" : "direct";
  j["extension"] = e.extension;
  return j;
}

// stat follows links, so a symlinked folder or file given here is used. Anything neither regular
// nor a folder gives an empty list.
std::vector<PhotoPath> list_photo_paths(const fs::path& folder, bool recursive) {
  std::vector<PhotoPath> out;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return out;
  if (S_ISREG(st.st_mode)) {
    auto kind = photo_kind_of(utf8::lossy(folder.native()));
    if (kind != PhotoKind::Unsupported) out.push_back({folder, kind});
  } else if (S_ISDIR(st.st_mode)) {
    walk(folder, recursive, out);
  }
  return out;
}

std::vector<PhotoFileEntry> list_photo_files(const fs::path& folder, bool recursive) {
  std::vector<PhotoFileEntry> out;
  for (const auto& photo : list_photo_paths(folder, recursive)) {
    out.push_back(describe(photo.path, photo.kind));
  }
  return out;
}

}  // namespace tessary::catalog
