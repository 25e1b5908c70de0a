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

// How the encoder samples the two chroma components.
enum class ChromaSampling {
  kHalvedBelow90,  // halved both ways below quality 90, whole from 90 up (derivatives)
  kFull,           // whole at every quality (4:4:4)
};

// Encodes 8-bit rows of grey (1 band), RGB (3) or RGBA (4, the alpha ignored) as a
// baseline JPEG with a JFIF header and no other marker, at `quality` (clamped to 1-100;
// the standard tables scaled by libjpeg's rule, kept within baseline's 255). The output
// buffer starts at `first_buffer` bytes and doubles as needed. Throws tessary::Error with
// libjpeg's reason.
std::string encode_jpeg_pixels(const uint8_t* pixels, int width, int height, int bands,
                               std::size_t stride, int quality,
                               ChromaSampling chroma = ChromaSampling::kHalvedBelow90,
                               std::size_t first_buffer = 64 * 1024);

}  // namespace tessary::catalog
