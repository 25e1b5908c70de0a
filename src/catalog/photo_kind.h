// What the application makes of a photo file: its kind (from the name alone), its capture
// time (EXIF DateTimeOriginal), the file its metadata is read from (the XMP sidecar of a
// raw photo), and the photos of a folder. Plain functions without shared state, callable
// from any thread; none reports an error: what cannot be read yields no value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::catalog {

// Callers compare the numbers.
enum class PhotoKind : int { Image = 0, Raw = 1, Unsupported = 2 };

// Classifies a full path, a file name or a bare extension by the text after its last '.'
// (the whole text when it has none), ASCII letters compared without case.
PhotoKind photo_kind_of(std::string_view text);

// The file's EXIF DateTimeOriginal (primary image, EXIF directory) read as if the camera's
// clock showed UTC, in seconds since 1970 (negative before). JPEG, TIFF and TIFF-based raw
// files, PNG, WebP and HEIF; none for anything else, a damaged file or no such tag.
std::optional<int64_t> read_capture_time(const std::filesystem::path& file);

// "YYYY:MM:DD HH:MM:SS" exactly, as EXIF writes it, taken as UTC; second 60 counts as 59.
std::optional<int64_t> parse_exif_datetime(std::string_view text);

// The path to read a photo's metadata from: for a raw photo its sidecar `<stem>.xmp`, else
// `<file name>.xmp`, when that is a regular file beside it; otherwise the path itself.
std::string xmp_sidecar_path(const std::string& photo_path);

struct PhotoFileEntry {
  std::string file_path;  // lossy UTF-8
  std::string file_name;  // last component, lossy UTF-8
  uint64_t file_size = 0;
  std::optional<uint64_t> modified_at;  // whole seconds since 1970; none before 1970
  std::optional<int64_t> capture_at;
  PhotoKind kind = PhotoKind::Image;  // Image or Raw
  std::string extension;              // ASCII lower-case; empty when the name has none
};

// The entry as the web UI receives it, keys in their fixed order; `kind` is "raw" or
// "direct".
nlohmann::ordered_json to_json(const PhotoFileEntry& entry);

struct PhotoPath {
  std::filesystem::path path;
  PhotoKind kind = PhotoKind::Image;  // Image or Raw
};

// The photo files of `folder` (its direct entries, or the whole tree when `recursive`), in
// the order the file system lists them: regular files whose name is of the image or raw
// kind, hidden ones included. Symbolic links inside the folder are neither followed nor
// listed; unreadable entries are skipped; a photo file given as `folder` is listed alone;
// a folder that cannot be read gives nothing.
std::vector<PhotoPath> list_photo_paths(const std::filesystem::path& folder, bool recursive);

// list_photo_paths with each file described.
std::vector<PhotoFileEntry> list_photo_files(const std::filesystem::path& folder, bool recursive);

}  // namespace tessary::catalog
