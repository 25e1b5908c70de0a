// The metadata commands: tags read from and written into photos, stand-alone XMP files,
// and the capture dates set or shifted. ExifTool work runs on the blocking pool.
//
//   metadata_read_for_photos {filePaths, tags}: [{file_path, tags: {"XMP-dc:Subject": text}}]
//     in the order of the paths; a photo ExifTool did not answer for has no tags.
//   metadata_apply {filePaths, fields: [{tag, value, list}]}: [{file_path, ok, error}]; the
//     photos written are then indexed again and their catalog entries refreshed.
//   metadata_export_xmp {xmpPath, fields}: null; the file is created or replaced.
//   metadata_load_xmp_file {xmpPath}: {"XMP-dc:Subject": text, ...}
//   metadata_adjust_datetime {filePaths, mode, direction, value}: [{file_path, ok, error}];
//     mode "set" assigns `value`, "shift" adds it (subtracts for direction "subtract");
//     the photos written are then indexed again and refreshed in the catalog.
#pragma once

#include <optional>
#include <string_view>

#include "dispatcher.h"

namespace tessary {

// The ExifTool assignment operator for a date change: "=", "+=" or "-="; none for an
// unknown mode. Compared exactly, without case folding or trimming.
std::optional<std::string_view> date_operator(std::string_view mode, std::string_view direction);

void register_metadata_commands(CommandTable& table);

}  // namespace tessary
