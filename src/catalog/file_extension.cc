/*
 * Finds the lower-cased extension of a path's last real name: last_component skips trailing
 * slashes and "." pieces, and lower_extension takes the text after the final dot of that name.
 */
#include "catalog/file_extension.h"

#include "core/utf8.h"

namespace tessary::catalog {
namespace {

// The last component that is neither empty nor ".".
std::string_view last_component(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.rfind('/');
    const std::string_view piece = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // "a.jpg/." first sees ".", cuts the path to "a.jpg" and returns that; "/" alone empties the
    // path and gives an empty view.
    if (!piece.empty() && piece != ".") return piece;
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return {};
}

}  // namespace

std::optional<std::string> lower_extension(std::string_view path) {
  const std::string_view name = last_component(path);
  if (name.empty() || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  if (!utf8::is_valid(ext)) return std::nullopt;
  for (char& ch : ext) {
    // Only A–Z change; every other byte, including those in UTF-8 sequences, is kept.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return ext;
}

}  // namespace tessary::catalog
