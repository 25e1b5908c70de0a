// The photos of a folder tree, grouped by shot: files of one folder whose names differ
// only in the extension (DSC_0001.NEF and dsc_0001.jpg) are one group, catalogued as one
// asset. The raw file founds the asset; the image file is what previews and metadata
// prefer.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tessary::catalog {

struct GroupMember {
  std::string path;  // the file's path as found (bytes of the file system)
  std::string role;  // "raw", "jpeg" or "original"
};

struct PhotoGroup {
  std::string primary;    // the first raw file, else the first image file
  std::string secondary;  // the first image file, else the primary
  std::vector<GroupMember> members;
};

// Walks `root` (entered even when it is a symbolic link; links below it are neither
// entered nor kept) and groups its photo files. Names beginning with '.' are skipped;
// folders beginning with '.' are entered. Unreadable entries are skipped silently.
// Returns the groups in key order (parent folder, then lower-cased stem) and the number of
// files kept.
std::pair<std::vector<PhotoGroup>, size_t> scan_photo_groups(const std::string& root);

}  // namespace tessary::catalog
