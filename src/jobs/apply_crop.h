// Applying a stored crop to decoded pixels: straighten first, then cut the rectangle.
//
// Straighten: the angle is clamped to -45..45 and, from 0.01 degree on, the picture is
// turned about its centre on a canvas of the same size (a positive angle turns the content
// counterclockwise on screen), with bilinear sampling and opaque black where the turned
// picture leaves the canvas. The result is RGBA whatever the input was.
// Cut: the rectangle's fractions are clamped (edges to 0..1, sizes to 0.001..1), taken of
// the live size (left and top rounded down, sizes rounded half away from zero, at least one
// pixel) and cut back to the image; a rectangle starting at the right or bottom edge gives
// an image of width or height 0, which the encoder then refuses.
//
// Pure: no failure path, any thread.
#pragma once

#include "imaging/raster.h"
#include "jobs/crops.h"

namespace tessary::jobs {

// The pixel rectangle of a cut, in the image it is cut from.
struct CropRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// The rectangle `crop` cuts from a width × height image (its angle ignored).
CropRect crop_rect(const PhotoCrop& crop, int width, int height);

// The crop applied to `image`, which it takes over: an identity crop hands the same
// pixels back in their own format; a cut without straightening keeps the format.
imaging::Raster apply_crop(imaging::Raster image, const PhotoCrop& crop);

}  // namespace tessary::jobs
