// Stand-alone XMP files: a new one made from tag assignments (a caption preset saved to
// reuse), and every tag of one read back as text.
//
// A new file is ExifTool's copy of a fixed empty XMP document (the stub) with the
// assignments written into it. The stub lives in the process's private temporary folder,
// written once; ExifTool prints the finished document on its standard output and the file
// is written here, under a temporary name beside the target and renamed over it. So a file
// the user agreed to replace is replaced, a failure leaves an existing file as it was,
// and no "%" in the target is ever taken for one of ExifTool's file name formats.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "exif/write.h"

namespace tessary::exif {

inline constexpr std::string_view kXmpStubName = "morvane-xmp-stub.xmp";

// The stub's exact text (238 bytes).
std::string_view xmp_stub_text();

// The stub's path, written on first use. Throws "writing stub XMP to {path}".
std::filesystem::path xmp_stub_path();

// Writes `fields` into a new XMP document at `xmp_path`, replacing any file there. Tag
// names pass the write guard and the sidecar group table (IPTC:Keywords is written as
// XMP-dc:Subject). Throws "invalid tag name: {}", "cannot write {tag} to {xmp_path}",
// "writing stub XMP to {}", "spawning exiftool export_xmp", "export_xmp failed: {stderr}"
// or "writing {xmp_path}" over the system's error.
void export_xmp_file(const std::filesystem::path& program, const std::string& xmp_path,
                     const std::vector<ApplyFieldInput>& fields);

// Every tag of the file, by its family-1 qualified name ("XMP-dc:Subject"), as text.
// Throws "spawning exiftool read_xmp_file", "exiftool read_xmp_file failed: {stderr}",
// "parsing exiftool JSON" or "exiftool returned empty array".
std::map<std::string, std::string> load_xmp_file(const std::filesystem::path& program,
                                                 const std::string& xmp_path);

}  // namespace tessary::exif
