// JPEG shaping of deliveries: how the transfer, the FTP send and the zip export re-encode a
// photo for a client. One photo is decoded and held at a time:
//
//   read_jpeg             open and decode a JPEG file (whatever its extension says), with
//                         the EXIF orientation it asks viewers to apply
//   apply_crop            the stored crop, in the stored pixel grid (jobs/apply_crop.h)
//   fit_long_edge         Lanczos-3 downscale so the long edge fits a limit; never enlarges
//   turn_upright          the EXIF orientation applied to the pixels
//   encode_delivery_jpeg  baseline JPEG, no chroma subsampling, a JFIF header and nothing
//                         else: none of the source's EXIF, ICC, XMP or IPTC
//   shape_pixels          read, crop, fit, upright: the picture a watermark is drawn on
//   shape_jpeg            shape_pixels, then encode: the whole re-encode in one call
//
// Crops and limits work in the stored grid, so a stored crop cuts what it always cut; the
// picture is turned upright only afterwards, because the encoded file carries no
// Orientation tag and would otherwise reach the client sideways.
//
// Failures throw tessary::Error chains naming the step: "opening {path}" over the system's
// "{text} (os error {n})", "decoding {path}" over the decoder's reason, and for
// shape_jpeg the caller's encode context (default "encoding JPEG") over the encoder's
// reason ("empty image" for a crop that left no pixels).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "imaging/raster.h"
#include "jobs/crops.h"

namespace tessary::jobs {

// The output buffer of an encode starts at this size and grows as needed.
inline constexpr std::size_t kEncodeReserve = 1024 * 1024;

struct DecodedJpeg {
  imaging::Raster pixels;  // as stored: grey (1 band) or RGB (3 bands)
  int orientation = 1;     // EXIF Orientation 1..8; 1 when absent or out of range
};

DecodedJpeg read_jpeg(const std::string& path);

// The size a width × height picture gets from a long-edge limit: unchanged when the limit
// is 0 or less or the long edge is within it; else the picture fitted, aspect kept, into
// the box max(round(W·s), 1) × max(round(H·s), 1) with s = limit / long edge, rounding
// halves away from zero.
std::pair<int, int> long_edge_size(int width, int height, int limit);

// The image resampled (Lanczos, window 3) to long_edge_size; handed back as it is when
// that size is its own, or when it is empty.
imaging::Raster fit_long_edge(imaging::Raster image, int limit);

// The pixels as a viewer shows them under EXIF Orientation 2..8 (mirrors and quarter
// turns); any other value hands them back as they are.
imaging::Raster turn_upright(imaging::Raster image, int orientation);

// JPEG bytes at `quality` (1..100; the standard tables scaled by libjpeg's rule, as in
// jpeg_set_quality with baseline forced), every component sampled 1 × 1, alpha dropped.
// Refuses an image with a width or height of 0 ("empty image") or of 65536 or more.
std::string encode_delivery_jpeg(const imaging::Raster& image, int quality);

// Decodes `path`, applies `crop` unless there is none or it is the identity, fits the
// long edge to `max_long_edge` (0 or less: no limit) and turns the picture upright.
imaging::Raster shape_pixels(const std::string& path, const std::optional<PhotoCrop>& crop,
                             int max_long_edge);

struct ShapeOptions {
  std::optional<PhotoCrop> crop;
  int max_long_edge = 0;
  int quality = 92;
  std::string encode_context = "encoding JPEG";
};

std::string shape_jpeg(const std::string& path, const ShapeOptions& options);

}  // namespace tessary::jobs
