/*
 * Decodes a JPEG file with libvips, reshapes its pixels and encodes them again. with_jpeg opens
 * the file for sequential decoding, checks the pixel count against catalog::kMaxDecodePixels,
 * converts anything other than 8-bit grey or sRGB to 8-bit sRGB, and hands the image and its
 * orientation to a callback, wrapping failures under the path. shape_pixels takes one of two
 * routes: without a crop, fitted_raster shrinks while the decoder runs; with a crop, the whole
 * picture is read, cut and then fitted. Both routes end in turn_upright, and shape_jpeg encodes
 * the result through encode_delivery_jpeg.
 */
#include "jobs/jpeg_shaping.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <vips/vips8>

#include "catalog/image_pipeline.h"
#include "catalog/jpeg_stream.h"
#include "catalog/vips_runtime.h"
#include "core/error.h"
#include "imaging/lanczos.h"
#include "jobs/apply_crop.h"

namespace tessary::jobs {
namespace {

// Closes the descriptor when the scope ends, including when the decode throws. Copying is deleted
// so it is closed only once.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int orientation_of(const vips::VImage& image) {
  // A missing tag or a value outside 1..8 gives 1, which turn_upright hands back unchanged.
  if (image.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
  const int value = image.get_int(VIPS_META_ORIENTATION);
  return value >= 1 && value <= 8 ? value : 1;
}

// The decoded pixels copied into a Raster a band of rows at a time, top to bottom, as the
// sequential decoder hands them out.
imaging::Raster to_raster(const vips::VImage& image) {
  imaging::Raster out(image.width(), image.height(), image.bands());
  vips::VRegion region = image.region();
  // With sequential access, rows must be requested top to bottom; each prepare asks the decoder
  // for the next band only.
  constexpr int kRowsPerRead = 16;
  for (int top = 0; top < out.height; top += kRowsPerRead) {
    // The last band may be shorter: a height of 40 reads 16, 16, then 8 rows.
    const int rows = std::min(kRowsPerRead, out.height - top);
    region.prepare(0, top, out.width, rows);
    for (int y = top; y < top + rows; ++y) {
      std::memcpy(out.row(y), region.addr(0, y), out.row_bytes());
    }
  }
  return out;
}

// Opens `path` as a JPEG for sequential decoding and hands `body` the picture as stored (grey
// or RGB; anything else as 8-bit sRGB) and its EXIF orientation. Failures, the decoder's
// during `body` included, come out as read_jpeg documents them.
template <typename Body>
auto with_jpeg(const std::string& path, Body body) {
  catalog::ensure_vips();
  // O_CLOEXEC keeps the descriptor out of child processes.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // errno is saved before strerror or fmt can overwrite it.
    const int err = errno;
    throw Error::wrap(fmt::format("opening {}", path),
                      Error(fmt::format("{} (os error {})", std::strerror(err), err)));
  }
  try {
    vips::VSource source = vips::VSource::new_from_descriptor(fd.get());
    vips::VImage image =
        vips::VImage::jpegload_source(source, vips::VImage::option()
                                                  ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                  ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    // The product is taken in 64 bits so width × height cannot overflow int.
    const uint64_t pixels =
        static_cast<uint64_t>(image.width()) * static_cast<uint64_t>(image.height());
    if (pixels > catalog::kMaxDecodePixels) {
      throw Error(fmt::format("image is {}x{} pixels, more than the {} megapixels allowed",
                              image.width(), image.height(),
                              catalog::kMaxDecodePixels / 1'000'000));
    }
    // Grey and RGB are taken as they are; CMYK and anything else become 8-bit sRGB.
    const bool as_is = image.format() == VIPS_FORMAT_UCHAR &&
                       ((image.bands() == 1 && image.interpretation() == VIPS_INTERPRETATION_B_W) ||
                        (image.bands() == 3 && image.interpretation() == VIPS_INTERPRETATION_sRGB));
    // body's result becomes with_jpeg's return value. Pixels are decoded while body reads regions,
    // so decoder failures surface inside body.
    return body(as_is ? image : catalog::to_rgb8(image), orientation_of(image));
  } catch (const vips::VError& e) {
    throw Error::wrap(fmt::format("decoding {}", path), Error(catalog::vips_error_text(e)));
  } catch (const Error& e) {
    throw Error::wrap(fmt::format("decoding {}", path), e);
  }
}

// The decoded picture fitted to the long-edge limit. A shrink starts as soon as the first
// rows are decoded and keeps pace with the decoder, rather than waiting for the whole picture.
imaging::Raster fitted_raster(const vips::VImage& image, int limit) {
  const auto [w, h] = long_edge_size(image.width(), image.height(), limit);
  // Already within the limit: a plain copy, with no resampling.
  if (w == image.width() && h == image.height()) return to_raster(image);
  // The resize reads a row of `rows` only once it is published.
  imaging::Raster rows(image.width(), image.height(), image.bands());
  return imaging::resize_lanczos3_as_filled(rows, w, h, [&](imaging::RowFeed& feed) {
    vips::VRegion region = image.region();
    constexpr int kRowsPerRead = 16;
    for (int top = 0; top < rows.height; top += kRowsPerRead) {
      const int count = std::min(kRowsPerRead, rows.height - top);
      region.prepare(0, top, rows.width, count);
      for (int y = top; y < top + count; ++y) {
        std::memcpy(rows.row(y), region.addr(0, y), rows.row_bytes());
      }
      // For a height of 40, this publishes 16, 32 and then 40.
      feed.publish(top + count);
    }
  });
}

}  // namespace

DecodedJpeg read_jpeg(const std::string& path) {
  return with_jpeg(path, [](const vips::VImage& image, int orientation) {
    DecodedJpeg out;
    out.orientation = orientation;
    out.pixels = to_raster(image);
    return out;
  });
}

std::pair<int, int> long_edge_size(int width, int height, int limit) {
  const int longer = std::max(width, height);
  // Example of the floor at 1: 3 × 1000 with limit 100 gives s = 0.1 and a box of 1 × 100
  // (round(0.3) = 0, raised to 1).
  if (limit <= 0 || longer <= limit || width <= 0 || height <= 0) return {width, height};
  const double s = static_cast<double>(limit) / longer;
  // std::round takes halves away from zero.
  const double box_w = std::max(std::round(width * s), 1.0);
  const double box_h = std::max(std::round(height * s), 1.0);
  // The smaller ratio keeps both sides within their box. In the example, r = min(1/3, 0.1) = 0.1,
  // so the result is max(round(0.3), 1) × 100 = 1 × 100.
  const double r = std::min(box_w / width, box_h / height);
  return {static_cast<int>(std::max(std::round(width * r), 1.0)),
          static_cast<int>(std::max(std::round(height * r), 1.0))};
}

imaging::Raster fit_long_edge(imaging::Raster image, int limit) {
  if (image.empty()) return image;
  const auto [w, h] = long_edge_size(image.width, image.height, limit);
  if (w == image.width && h == image.height) return image;
  return imaging::resize_lanczos3(image, w, h);
}

imaging::Raster turn_upright(imaging::Raster image, int orientation) {
  if (orientation < 2 || orientation > 8) return image;
  // Orientations 5..8 exchange width and height.
  const bool swaps = orientation >= 5;
  if (image.empty()) {
    // An empty raster still gets its sizes exchanged, so its reported size matches the turned
    // picture.
    if (swaps) std::swap(image.width, image.height);
    return image;
  }
  const int w = image.width, h = image.height, bands = image.bands;
  imaging::Raster out(swaps ? h : w, swaps ? w : h, bands);
  // Each source pixel is copied to its destination. Example for case 6 with w = 4 and h = 3: the
  // output is 3 wide, and source (0,0) lands at (2,0).
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = image.row(y);
    for (int x = 0; x < w; ++x, src += bands) {
      int ox = x, oy = y;
      switch (orientation) {
        case 2:
          ox = w - 1 - x;
          break;  // mirrored left to right
        case 3:
          ox = w - 1 - x;
          oy = h - 1 - y;
          break;  // half turn
        case 4:
          oy = h - 1 - y;
          break;  // mirrored top to bottom
        case 5:
          ox = y;
          oy = x;
          break;  // transposed
        case 6:
          ox = h - 1 - y;
          oy = x;
          break;  // quarter turn clockwise
        case 7:
          ox = h - 1 - y;
          oy = w - 1 - x;
          break;  // transversed
        case 8:
          ox = y;
          oy = w - 1 - x;
          break;  // quarter turn counterclockwise
        default:
          break;
      }
      std::memcpy(out.at(ox, oy), src, static_cast<size_t>(bands));
    }
  }
  return out;
}

std::string encode_delivery_jpeg(const imaging::Raster& image, int quality) {
  if (image.empty()) throw Error("empty image");
  // JPEG frame headers hold 16-bit dimensions, so 65535 is the largest side.
  if (image.width >= 65536 || image.height >= 65536) {
    throw Error(
        fmt::format("image of {}x{} pixels is too large for JPEG", image.width, image.height));
  }
  // Two bands are taken as grey plus alpha: only the first byte of each pair is kept and encoded
  // as grey.
  if (image.bands == 2) {
    imaging::Raster grey(image.width, image.height, 1);
    for (size_t i = 0; i < grey.pixels.size(); ++i) grey.pixels[i] = image.pixels[2 * i];
    return encode_delivery_jpeg(grey, quality);
  }
  return catalog::encode_jpeg_pixels(image.pixels.data(), image.width, image.height, image.bands,
                                     image.row_bytes(), quality, catalog::ChromaSampling::kFull,
                                     kEncodeReserve);
}

imaging::Raster shape_pixels(const std::string& path, const std::optional<PhotoCrop>& crop,
                             int max_long_edge) {
  // Without a crop, the orientation is caught from the callback so the picture can be turned after
  // fitting.
  if (!crop || crop_is_identity(*crop)) {
    // Nothing to cut: decode and fit in one pass.
    int orientation = 1;
    imaging::Raster image = with_jpeg(path, [&](const vips::VImage& decoded, int o) {
      orientation = o;
      return fitted_raster(decoded, max_long_edge);
    });
    return turn_upright(std::move(image), orientation);
  }
  // With a crop, the full stored picture is decoded first, because the crop must be cut before any
  // fitting.
  DecodedJpeg decoded = read_jpeg(path);
  imaging::Raster image = apply_crop(std::move(decoded.pixels), *crop);
  image = fit_long_edge(std::move(image), max_long_edge);
  return turn_upright(std::move(image), decoded.orientation);
}

std::string shape_jpeg(const std::string& path, const ShapeOptions& options) {
  const imaging::Raster image = shape_pixels(path, options.crop, options.max_long_edge);
  try {
    return encode_delivery_jpeg(image, options.quality);
  } catch (const std::exception& e) {
    throw Error::wrap(options.encode_context, e);
  }
}

}  // namespace tessary::jobs
