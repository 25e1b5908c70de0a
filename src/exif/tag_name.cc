/*
 * Checks tag names from outside against a colon-separated grammar and rewrites them as ExifTool
 * expects. components splits and validates, and joined reassembles the parts, renaming one XMP
 * group. write_tag_name adds the write refusals (All, the File and System groups, a trailing
 * hyphen, file pseudo-tags), and read_tag_argument allows one trailing "#" and qualifies a bare
 * name with All.
 */
#include "exif/tag_name.h"

#include <array>
#include <vector>

#include <fmt/format.h>

namespace tessary::exif {
namespace {

constexpr std::string_view kPhotoMechanicGroup = "XMP-photomechanic";
constexpr std::string_view kPhotoMechanicExifToolGroup = "XMP-photomech";

// Pseudo-tags whose "value" is the file's name, place, links, times or permissions.
constexpr std::array<std::string_view, 11> kFilePseudoTags = {
    "FileName",       "Directory",      "FilePath",        "TestName",   "HardLink",   "SymLink",
    "FileModifyDate", "FileCreateDate", "FilePermissions", "FileUserID", "FileGroupID"};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folding is ASCII-only: bytes outside A to Z, including UTF-8 bytes, compare exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The components of a name that follows the grammar, or none.
std::optional<std::vector<std::string_view>> components(std::string_view tag) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = tag.find(':', start);
    auto part = tag.substr(start, colon == std::string_view::npos ? tag.npos : colon - start);
    // An empty component refuses the empty name, a leading or trailing colon and "::".
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (!is_name_char(c)) return std::nullopt;
    }
    parts.push_back(part);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Only the first component is barred from starting with "-"; the loop above guarantees it is
  // non-empty.
  if (parts.front().front() == '-') return std::nullopt;
  return parts;
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ':';
    std::string_view part = parts[i];
    // Only a group (not the tag itself) is renamed.
    if (i + 1 < parts.size() && equals_ignoring_case(part, kPhotoMechanicGroup)) {
      part = kPhotoMechanicExifToolGroup;
    }
    out += part;
  }
  return out;
}

}  // namespace

std::string invalid_tag_message(std::string_view tag) {
  return fmt::format("invalid tag name: {}", tag);
}

std::optional<std::string> write_tag_name(std::string_view tag) {
  auto parts = components(tag);
  if (!parts) return std::nullopt;
  for (size_t i = 0; i < parts->size(); ++i) {
    std::string_view part = (*parts)[i];
    // All is refused in any position, group or tag; File and System are refused only as groups.
    if (equals_ignoring_case(part, "All")) return std::nullopt;
    bool is_group = i + 1 < parts->size();
    if (is_group && (equals_ignoring_case(part, "File") || equals_ignoring_case(part, "System"))) {
      return std::nullopt;
    }
  }
  std::string_view name = parts->back();
  // "Keywords-=x" would remove the value x instead of assigning it.
  if (name.back() == '-') return std::nullopt;
  for (auto pseudo : kFilePseudoTags) {
    if (equals_ignoring_case(name, pseudo)) return std::nullopt;
  }
  return joined(*parts);
}

std::optional<std::string> read_tag_argument(std::string_view tag) {
  std::string_view plain = tag;
  // Only one trailing "#" is stripped; in "Rating##" the "#" left over is rejected by components.
  bool number_form = !plain.empty() && plain.back() == '#';
  if (number_form) plain.remove_suffix(1);
  auto parts = components(plain);
  if (!parts) return std::nullopt;
  std::string name = joined(*parts);
  // "Rating#" gives "-All:Rating#", and "XMP:Rating" gives "-XMP:Rating".
  std::string arg = parts->size() == 1 ? "-All:" + name : "-" + name;
  if (number_form) arg += '#';
  return arg;
}

}  // namespace tessary::exif
