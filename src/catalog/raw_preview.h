// The camera RAW road of `load_photo_image`: the JPEG the camera embedded, extracted with
// ExifTool, else a conversion by the raw converter helper program.
//
// The helper (`tessary-rawconv`, built with the app) decodes the RAW file in its own
// process, so a hostile file cannot take the app down with it. Its process contract
// stands in for the `sips` converter of macOS, so its error texts still name "sips".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "catalog/image_pipeline.h"

namespace tessary::catalog {

inline constexpr std::string_view kRawConverterName = "tessary-rawconv";

// Embedded JPEG outputs of this many bytes or fewer are skipped.
inline constexpr size_t kMinEmbeddedBytes = 1024;

// Throws tessary::Error "no embedded preview in <path> and sips fallback failed: <reason>".
LoadedPhoto load_raw_photo(const std::string& path, const std::string& exiftool, uint32_t dim);

// The helper next to the running program (the build links it beside the test programs
// too), else its bare name, looked up on the search path when started.
std::filesystem::path raw_converter_program();

// Converts with the helper into a scratch file of the private temporary folder and
// decodes that. Throws tessary::Error with the converter's failure text.
Photo convert_raw(const std::filesystem::path& converter, const std::string& path, uint32_t dim);

}  // namespace tessary::catalog
