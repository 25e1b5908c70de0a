// Folder paths as the keys of folder bindings and folder template defaults.
//
// A folder path is plain text: it is stored and matched exactly as sent and never opened,
// so nothing here touches the file system or rewrites a path. The only thing taken apart
// is the path's chain of parents, for the walks that find what a folder inherits.
//
// Components are separated by "/". A leading "/" is the root. Empty pieces (a repeated or
// trailing "/") and "." pieces are skipped, except a "." that begins a relative path, which
// is a component of its own. ".." is an ordinary component and is never resolved.
#pragma once

#include <optional>
#include <string_view>

namespace tessary::rosters {

// The parent of `path`, always a prefix of it: the text up to the end of the component
// before the last one, separators and skipped pieces inside it kept as written. The root
// when that component is the root; the empty text for a relative path of one component.
// Nothing for the empty text and for the root alone ("/", "//", "/.").
//
//   /a/b/c -> /a/b    /a/b/ -> /a    /a//b/c -> /a//b    /a -> /    a/b -> a    a -> ""
//   ./a -> .    /a/b/.. -> /a/b    / -> nothing
std::optional<std::string_view> lexical_parent(std::string_view path);

// Whether two paths have the same components in the same order ("/a//b/" and "/a/b").
bool same_components(std::string_view a, std::string_view b);

}  // namespace tessary::rosters
