// JPEG through libjpeg(-turbo) directly: decoding a file straight to a smaller size, and
// encoding 8-bit pixels.
//
// Rows leave libjpeg one at a time and go into the triangle resampler, so a 12-megapixel
// photo becomes a 2048-pixel preview without the full picture ever sitting in memory. The
// decoder shrinks by 2, 4 or 8 in the DCT when asked, and skips its smooth chroma
// upsampling when the resampler shrinks the rows further anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <vips/vips8>

namespace tessary::catalog {

// Decodes the JPEG at `path` at 1/`shrink` of its size (1, 2, 4 or 8) and resamples it to
// out_width × out_height, in the file's stored orientation. Returns an 8-bit sRGB (or
// one-band grey) image in memory, or nullopt for colour spaces this road does not handle
// (CMYK), which the caller decodes otherwise. A damaged or truncated file throws
// tessary::Error with libjpeg's reason.
std::optional<vips::VImage> decode_jpeg_scaled(const std::string& path, int shrink,
                                               uint32_t out_width, uint32_t out_height);

// Encodes packed 8-bit RGB (3 bands) or grey (1 band) rows as a baseline JPEG at
// `quality` (1-100, the IJG scaling of the standard tables); chroma is halved both ways
// below quality 90 and kept whole from 90 up. Throws tessary::Error with libjpeg's reason.
std::string encode_jpeg_pixels(const uint8_t* pixels, int width, int height, int bands,
                               std::size_t stride, int quality);

}  // namespace tessary::catalog
