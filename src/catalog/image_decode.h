// Decoding photo files and image bytes with libvips, refusing oversized and damaged input.
//
// Pixels are read lazily: the returned image decodes when it is first computed, so a
// damaged file can still fail at that point (see `materialize`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/image_pipeline.h"

namespace tessary::catalog {

// Whole factor by which a decoder may shrink a w × h image when the caller will make a
// long edge of `dim`: the largest of 8, 4 and 2 that leaves at least twice `dim` (and two
// pixels on the short side), else 1.
// The rest of the reduction is left to the triangle filter, which keeps edges clean.
int shrink_on_load_factor(uint32_t width, uint32_t height, uint32_t dim);

// Decodes a file with the decoder its extension selects (jpg/jpeg/jfif/jpe, png, webp,
// tif/tiff, heic/heif; any case) and reads its EXIF orientation. Throws tessary::Error
// "decode <path>: <reason>".
LoadedPhoto decode_photo_file(const std::string& path, uint32_t dim);

// Decodes image bytes of a format recognised from the bytes themselves. Throws
// tessary::Error with the decoder's reason.
Photo decode_image_bytes(std::string_view bytes, uint32_t dim);

// Computes the pixels now, so that decoding errors surface here; returns the image in
// memory. Throws tessary::Error with the decoder's reason.
Photo materialize(const Photo& image);

}  // namespace tessary::catalog
