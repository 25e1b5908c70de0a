// A source photo's metadata copied onto freshly encoded JPEG bytes, for deliveries that
// re-encode a photo (the FTP send, the zip export) and must still hand over its people,
// caption and keywords when asked to.
//
// One ExifTool run reads the new bytes on standard input and writes the result to
// standard output: `-tagsFromFile SOURCE -all:all -icc_profile -Orientation#=1
// -ThumbnailImage=`. Every EXIF, IPTC and XMP tag and the ICC profile come across; the
// Orientation is 1 because the pixels were already turned upright, and the source's
// embedded thumbnail is dropped, since it shows the uncropped picture.
#pragma once

#include <filesystem>
#include <string>

namespace tessary::exif {

// The JPEG `encoded` with `source`'s metadata. `program` is the ExifTool program
// (exif/exiftool.h). Throws tessary::Error: "exiftool timed out", ExifTool's own error
// text, or "exiftool exited with status {}" when it gave none (or no output).
std::string with_source_metadata(const std::filesystem::path& program, const std::string& source,
                                 std::string encoded);

}  // namespace tessary::exif
