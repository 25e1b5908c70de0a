// Tag names that come from outside (the UI's metadata commands, stored templates) and
// become ExifTool arguments. A name is group components and a tag joined by ":", each
// of ASCII letters, digits, "_" and "-", the first not starting with "-": nothing in it
// can turn into an option, a redirection ("Comment<"), an operator ("Title+=") or a
// Perl expression.
//
// Writes also refuse the names that touch the file rather than its metadata: "All" (an
// empty value strips every tag), the File and System groups, and the pseudo-tags that
// rename, move, link or re-date the file (FileName, Directory, ...).
//
// The group "XMP-photomechanic" is accepted and sent as ExifTool's "XMP-photomech", the
// group name ExifTool gives that namespace.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::exif {

// "invalid tag name: {tag}"
std::string invalid_tag_message(std::string_view tag);

// The name to send in "-NAME=VALUE", or none when the name is refused. A trailing "#"
// (ExifTool's raw-value form) is refused here.
std::optional<std::string> write_tag_name(std::string_view tag);

// The argument that reads `tag` ("-All:Rating" for the unqualified "Rating", so that no
// tag name can be taken for an option such as "-if"), or none when the name is refused.
// One trailing "#" (the plain-number form) is allowed.
std::optional<std::string> read_tag_argument(std::string_view tag);

}  // namespace tessary::exif
