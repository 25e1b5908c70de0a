#include "catalog/folder_scope.h"

#include <fmt/format.h>

namespace tessary::catalog {

PrefixRange folder_prefix_range(std::string_view folder) {
  // Every text that starts with "<folder>/" sorts at or after it and before "<folder>0",
  // '0' being the byte after '/'.
  PrefixRange r;
  r.lower = std::string(folder) + '/';
  r.upper = std::string(folder) + '0';
  return r;
}

std::string folder_prefix_condition(std::string_view alias, int first) {
  return fmt::format("{0}.rel_path >= ?{1} AND {0}.rel_path < ?{2}", alias, first, first + 1);
}

std::string root_files_condition(std::string_view alias) {
  return fmt::format("instr({}.rel_path, '/') = 0", alias);
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace tessary::catalog
