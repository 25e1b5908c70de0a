// Folder scopes over cat_file_instances.rel_path: the files of one folder of a drive and
// every folder below it.
//
// A scope is an exact, case-sensitive path prefix ("<folder>/"), compared byte-wise as a
// range of text so that no character of a folder name acts as a wildcard and the
// (volume_id, rel_path) index serves it. The empty folder means the files directly in the
// drive's root.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary::catalog {

// The half-open byte-wise range [lower, upper) of every text that begins with
// "<folder>/".
struct PrefixRange {
  std::string lower;
  std::string upper;
};
PrefixRange folder_prefix_range(std::string_view folder);

// SQL condition on `<alias>.rel_path` for a non-empty folder, with its two parameters
// numbered `first` and `first + 1` (bind PrefixRange::lower, then upper).
std::string folder_prefix_condition(std::string_view alias, int first);

// SQL condition on `<alias>.rel_path` for the files directly in the drive's root.
std::string root_files_condition(std::string_view alias);

// Characters (code points) of valid UTF-8 text, as SQLite's length() and substr() count.
std::size_t utf8_length(std::string_view text);

}  // namespace tessary::catalog
