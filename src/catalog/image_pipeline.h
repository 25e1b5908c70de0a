// Turns one photo file into a smaller JPEG: load, orient, fit to a long edge, encode.
//
//   load_photo_image      decodes a photo (camera RAW: its embedded JPEG via ExifTool, or
//                         the raw converter) and reports its EXIF orientation
//   apply_orientation     turns the pixels upright
//   fit_long_edge         the box a downscale to a long edge aims at
//   downscale_to_box      shrinks to fit a box, aspect kept (triangle filter)
//   encode_jpeg           baseline 8-bit RGB JPEG without metadata, in memory
//   write_jpeg_file       the same, written atomically
//   make_jpeg_derivative  all of the above for one output
//
// Everything blocks (files, child processes); run it on a blocking pool. Failures throw
// tessary::Error whose message is the text the UI shows ("decode <path>: <reason>", ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <vips/vips8>

namespace tessary::catalog {

// Pixels of a photo together with the size they stand for. Decoding may already shrink
// by a whole factor (shrink-on-load) when a caller asked for a long edge well below the
// photo's, so `pixels` can be smaller than `width` × `height`; every size computation uses
// `width` × `height`, and the downscale maps onto the real pixels.
struct Photo {
  vips::VImage pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct LoadedPhoto {
  Photo image;
  uint32_t orientation = 1;  // EXIF orientation, 1 = upright
  // Set when the pixels come straight from a JPEG file (decoded at 1/shrink): the
  // derivatives then stream it through libjpeg instead of decoding it whole.
  std::string jpeg_file;
  int shrink = 1;
};

// Decoded images larger than this are refused before their pixels are decoded.
inline constexpr uint64_t kMaxDecodePixels = 500'000'000;

// `dim` is the long edge the caller will make: on the RAW road the smallest acceptable
// embedded JPEG and the converter's size; elsewhere the limit for shrink-on-load (pixels
// never drop below twice `dim` on their long edge through it).
LoadedPhoto load_photo_image(const std::string& path, const std::optional<std::string>& exiftool,
                             uint32_t dim);

// Orientation ExifTool reads from the photo ("-n -s3 -Orientation"); 1 on any failure.
uint32_t exiftool_orientation(const std::string& exiftool, const std::string& path);

// 8-bit sRGB with three bands: alpha dropped, grey expanded, 16-bit reduced. Lazy.
vips::VImage to_rgb8(vips::VImage image);

Photo apply_orientation(const Photo& image, uint32_t orientation);

std::pair<uint32_t, uint32_t> fit_long_edge(uint32_t width, uint32_t height, uint32_t dim);

// Unchanged when the box equals the size; else scaled to fit inside the box.
Photo downscale_to_box(const Photo& image, uint32_t box_width, uint32_t box_height);

// Long edge larger than `dim`: downscale to fit_long_edge's box; else unchanged.
Photo fit_within(const Photo& image, uint32_t dim);

// The size of the photo once upright.
std::pair<uint32_t, uint32_t> oriented_size(const LoadedPhoto& photo);

// The photo upright and, when its long edge exceeds `dim`, downscaled to fit_long_edge's
// box, in memory as 8-bit RGB. Decoding errors surface here: "decode <src>: <reason>".
Photo upright_within(const LoadedPhoto& photo, uint32_t dim, const std::string& src);

// The JPEG bytes of write_jpeg_file. Throws tessary::Error "encode jpeg: <reason>".
std::string encode_jpeg(const Photo& image, uint8_t quality);

void write_jpeg_file(const Photo& image, const std::string& out_path, uint8_t quality);

// Returns the source size after orientation and before any downscale.
std::pair<uint32_t, uint32_t> make_jpeg_derivative(const std::string& src,
                                                   const std::string& out_path,
                                                   const std::optional<std::string>& exiftool,
                                                   uint32_t dim, uint8_t quality);

}  // namespace tessary::catalog
