// The extension of a photo path as the browse caches and subject thumbnails test it: the
// text after the last '.' of the last path component, ASCII letters lower-cased.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::catalog {

// None when the last component is not a plain name (the path is a root or ends in ".."),
// has no '.', has its only '.' as its first character (".cr2"), or when the extension is
// not valid UTF-8. Trailing '/' and "." components are not names ("a.jpg/." is "jpg").
std::optional<std::string> lower_extension(std::string_view path);

}  // namespace tessary::catalog
