/*
 * Turns a photo into a derivative. The photo is loaded (through load_raw_photo when an ExifTool
 * path is given, else through image_decode), then sized for its upright shape. It is resampled
 * while still on its stored axes, turned upright, and encoded as 8-bit RGB JPEG bytes that are
 * written atomically. Photo carries the full-scale size beside pixels that may already be shrunk:
 * boxes and ratios come from width × height, while resample_to maps onto the real pixel size.
 * upright_within is where lazy decoding is forced, through decode_jpeg_scaled for JPEG files, or
 * else through the streaming triangle resampler or materialize.
 */
#include "catalog/image_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "catalog/atomic_file.h"
#include "catalog/image_decode.h"
#include "catalog/jpeg_stream.h"
#include "catalog/raw_preview.h"
#include "catalog/triangle_resample.h"
#include "db/setting_values.h"
#include "catalog/vips_runtime.h"
#include "core/error.h"
#include "core/utf8.h"
#include "platform/process.h"

namespace tessary::catalog {
namespace {

constexpr auto kExiftoolTimeout = std::chrono::seconds(60);

// Orientations 5 to 8 turn the picture by a quarter, swapping width and height.
bool swaps_axes(uint32_t orientation) { return orientation >= 5 && orientation <= 8; }

// std::round takes halves away from zero, so 666.5 gives 667.
uint32_t round_half_away(float value) { return static_cast<uint32_t>(std::round(value)); }

// The exact size the downscale of a w × h image to a box gives.
std::pair<uint32_t, uint32_t> scaled_size(uint32_t w, uint32_t h, uint32_t box_w,
                                          uint32_t box_h) {
  // The smaller ratio keeps both sides inside the box. Example: 6000×4000 into 1000×667 gives
  // ratios 0.16667 and 0.16675, so 0.16667 wins and the result is 1000×667. Each side is at least
  // 1.
  const double ratio = std::min(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
  const auto nw = static_cast<uint32_t>(std::max(1.0, std::round(w * ratio)));
  const auto nh = static_cast<uint32_t>(std::max(1.0, std::round(h * ratio)));
  return {nw, nh};
}

// Resamples `pixels` to exactly nw × nh with the triangle filter. 8-bit images (all the
// pipeline makes) stream through our own resampler a band of rows at a time, so a lazily
// decoded picture is never held whole; anything else goes through libvips' linear kernel.
// A decoding failure throws tessary::Error with the decoder's reason.
vips::VImage resample_to(const vips::VImage& pixels, uint32_t nw, uint32_t nh) {
  const int pw = pixels.width(), ph = pixels.height();
  // At the target size already, the input comes back untouched and still lazy.
  if (static_cast<uint32_t>(pw) == nw && static_cast<uint32_t>(ph) == nh) return pixels;
  if (pixels.format() == VIPS_FORMAT_UCHAR && pixels.bands() <= 4) {
    const int bands = pixels.bands();
    const size_t size = static_cast<size_t>(nw) * nh * static_cast<size_t>(bands);
    // The buffer is owned here until adopt_pixels takes it, so an exception during resampling
    // frees it.
    std::unique_ptr<uint8_t, void (*)(void*)> out(static_cast<uint8_t*>(g_malloc(size)),
                                                  g_free);
    try {
      TriangleResampler resampler(pw, ph, bands, static_cast<int>(nw), static_cast<int>(nh),
                                  out.get());
      vips::VRegion region = pixels.region();
      constexpr int kRowsPerRead = 16;
      // Rows are requested 16 at a time and fed to the resampler top to bottom, in the order a
      // sequential decoder produces them.
      for (int top = 0; top < ph; top += kRowsPerRead) {
        const int rows = std::min(kRowsPerRead, ph - top);
        region.prepare(0, top, pw, rows);
        for (int y = top; y < top + rows; ++y) resampler.add_row(region.addr(0, y));
      }
    } catch (const vips::VError& e) {
      throw Error(vips_error_text(e));
    }
    // release() hands the buffer to adopt_pixels, and the returned image owns it from here on.
    return adopt_pixels(out.release(), size, static_cast<int>(nw), static_cast<int>(nh), bands,
                        pixels.interpretation());
  }
  // The horizontal and vertical scales are given separately, so each target side is reached even
  // when the two ratios differ after rounding.
  vips::VImage out = pixels.resize(
      static_cast<double>(nw) / pw,
      vips::VImage::option()->set("vscale", static_cast<double>(nh) / ph)->set("kernel",
                                                                              VIPS_KERNEL_LINEAR));
  // The scale factors are exact ratios; guard against a rounding step of one pixel anyway.
  if (static_cast<uint32_t>(out.width()) != nw || static_cast<uint32_t>(out.height()) != nh) {
    // gravity crops or pads to exactly nw × nh from the top-left corner, repeating edge pixels for
    // any padding.
    out = out.gravity(VIPS_COMPASS_DIRECTION_NORTH_WEST, static_cast<int>(nw),
                      static_cast<int>(nh),
                      vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
  }
  return out;
}

}  // namespace

vips::VImage to_rgb8(vips::VImage image) {
  // colourspace converts any other interpretation or format to sRGB, for example expanding grey to
  // three bands; an 8-bit sRGB image skips this step.
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  // A fourth band, such as alpha, is dropped by keeping bands 0 to 2.
  if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
  // The cast covers an sRGB image that is still above 8 bits after the steps above.
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  return image;
}

LoadedPhoto load_photo_image(const std::string& path, const std::optional<std::string>& exiftool,
                             uint32_t dim) {
  // Any ExifTool path sends the file to load_raw_photo; without one, the file goes to the libvips
  // decoders.
  if (exiftool) return load_raw_photo(path, *exiftool, dim);
  return decode_photo_file(path, dim);
}

uint32_t exiftool_orientation(const std::string& exiftool, const std::string& path) {
  platform::ProcessResult result;
  try {
    // -n gives the number instead of its description, -s3 prints only the value, and "--" ends the
    // options so that a path starting with '-' is read as a file.
    result = platform::run_process({exiftool, "-n", "-s3", "-Orientation", "--", path}, {}, {},
                                   std::chrono::milliseconds(kExiftoolTimeout));
  } catch (const std::exception&) {
    // Failing to run the tool counts as upright.
    return 1;
  }
  const std::string text = utf8::lossy(result.out);
  auto value = db::parse_u32(utf8::trim(text));
  // Output that is empty or not a number also gives 1.
  return value ? static_cast<uint32_t>(*value) : 1;
}

Photo apply_orientation(const Photo& image, uint32_t orientation) {
  ensure_vips();
  const vips::VImage& p = image.pixels;
  vips::VImage out;
  // EXIF orientations 2 to 8 each map to a flip, a turn, or a turn followed by a flip; 1 and any
  // other value return the image unchanged.
  switch (orientation) {
    case 2: out = p.flip(VIPS_DIRECTION_HORIZONTAL); break;
    case 3: out = p.rot(VIPS_ANGLE_D180); break;
    case 4: out = p.flip(VIPS_DIRECTION_VERTICAL); break;
    case 5: out = p.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL); break;
    case 6: out = p.rot(VIPS_ANGLE_D90); break;
    case 7: out = p.rot(VIPS_ANGLE_D270).flip(VIPS_DIRECTION_HORIZONTAL); break;
    case 8: out = p.rot(VIPS_ANGLE_D270); break;
    default: return image;
  }
  // The stated size follows the turn: orientations 5 to 8 swap width and height.
  return swaps_axes(orientation) ? Photo{out, image.height, image.width}
                                 : Photo{out, image.width, image.height};
}

std::pair<uint32_t, uint32_t> fit_long_edge(uint32_t width, uint32_t height, uint32_t dim) {
  // The long side gets dim and the short side keeps the same ratio. Example: 6000×4000 with dim
  // 1000 gives ratio 0.6667 and so 1000×667. A square takes this branch, and the short side never
  // drops below 1.
  if (width >= height) {
    const float ratio = static_cast<float>(height) / static_cast<float>(width);
    return {dim, std::max<uint32_t>(1, round_half_away(ratio * static_cast<float>(dim)))};
  }
  const float ratio = static_cast<float>(width) / static_cast<float>(height);
  return {std::max<uint32_t>(1, round_half_away(ratio * static_cast<float>(dim))), dim};
}

Photo downscale_to_box(const Photo& image, uint32_t box_width, uint32_t box_height) {
  // An equal box returns the image without starting libvips.
  if (box_width == image.width && box_height == image.height) return image;
  ensure_vips();
  auto [nw, nh] = scaled_size(image.width, image.height, box_width, box_height);
  return Photo{resample_to(image.pixels, nw, nh), nw, nh};
}

Photo fit_within(const Photo& image, uint32_t dim) {
  // Never enlarges: an image whose long edge is at or below dim is kept as it is.
  if (std::max(image.width, image.height) <= dim) return image;
  auto [bw, bh] = fit_long_edge(image.width, image.height, dim);
  return downscale_to_box(image, bw, bh);
}

std::string encode_jpeg(const Photo& image, uint8_t quality) {
  ensure_vips();
  try {
    // copy_memory computes the pixels into one contiguous block, so the encoder reads from the
    // first pixel's address with the line size as its stride.
    vips::VImage rgb = to_rgb8(image.pixels).copy_memory();
    VipsImage* raw = rgb.get_image();
    return encode_jpeg_pixels(static_cast<const uint8_t*>(VIPS_IMAGE_ADDR(raw, 0, 0)),
                              rgb.width(), rgb.height(), rgb.bands(),
                              static_cast<size_t>(VIPS_IMAGE_SIZEOF_LINE(raw)), quality);
  } catch (const vips::VError& e) {
    throw Error(fmt::format("encode jpeg: {}", vips_error_text(e)));
  } catch (const Error& e) {
    throw Error(fmt::format("encode jpeg: {}", e.message()));
  }
}

void write_jpeg_file(const Photo& image, const std::string& out_path, uint8_t quality) {
  write_file_atomically(out_path, encode_jpeg(image, quality));
}

std::pair<uint32_t, uint32_t> oriented_size(const LoadedPhoto& photo) {
  if (swaps_axes(photo.orientation)) return {photo.image.height, photo.image.width};
  return {photo.image.width, photo.image.height};
}

Photo upright_within(const LoadedPhoto& photo, uint32_t dim, const std::string& src) {
  ensure_vips();
  // The box is worked out for the upright picture, then mapped back onto the stored axes:
  // the decoder streams rows top to bottom, so the image is turned only after the
  // downscale, once it sits in memory.
  const auto [ow, oh] = oriented_size(photo);
  // When the long edge is at or below dim, the stored size is kept and the pixels are decoded at
  // that size.
  uint32_t nw = photo.image.width, nh = photo.image.height;
  if (std::max(ow, oh) > dim) {
    auto [bw, bh] = fit_long_edge(ow, oh, dim);
    // Example: a stored 4000×6000 image with orientation 6 is 6000×4000 upright. With dim 1000
    // this gives 1000×667, which is swapped back to 667×1000 on the stored axes.
    std::tie(nw, nh) = scaled_size(ow, oh, bw, bh);
    if (swaps_axes(photo.orientation)) std::swap(nw, nh);
  }
  std::optional<Photo> stored;
  if (!photo.jpeg_file.empty()) {
    try {
      // An empty result from decode_jpeg_scaled leaves `stored` unset, and decoding falls through
      // to libvips below.
      if (auto pixels = decode_jpeg_scaled(photo.jpeg_file, photo.shrink, nw, nh)) {
        stored = Photo{*pixels, nw, nh};
      }
    } catch (const Error& e) {
      throw Error(fmt::format("decode {}: {}", src, e.message()));
    }
  }
  if (!stored) {
    try {
      Photo lazy{to_rgb8(photo.image.pixels), photo.image.width, photo.image.height};
      // The pixels are forced here, by resampling or by materialize at the same size, so decoding
      // errors throw inside this try and carry the source path.
      stored = (nw != photo.image.width || nh != photo.image.height)
                   ? Photo{resample_to(lazy.pixels, nw, nh), nw, nh}
                   : materialize(lazy);
    } catch (const vips::VError& e) {
      throw Error(fmt::format("decode {}: {}", src, vips_error_text(e)));
    } catch (const Error& e) {
      throw Error(fmt::format("decode {}: {}", src, e.message()));
    }
  }
  // Orientation is applied last, to the small image held in memory.
  return apply_orientation(*stored, photo.orientation);
}

std::pair<uint32_t, uint32_t> make_jpeg_derivative(const std::string& src,
                                                   const std::string& out_path,
                                                   const std::optional<std::string>& exiftool,
                                                   uint32_t dim, uint8_t quality) {
  const LoadedPhoto loaded = load_photo_image(src, exiftool, dim);
  write_jpeg_file(upright_within(loaded, dim, src), out_path, quality);
  // Returns the full-scale upright size from the load, not the size of the written JPEG.
  return oriented_size(loaded);
}

}  // namespace tessary::catalog
