/*
 * Decodes a photo file to packed 8-bit RGB rows whose buffer libvips allocated, turning libvips
 * failures into tessary::Error.
 */
#include "catalog/rgb_pixels.h"

#include "catalog/image_decode.h"
#include "catalog/image_pipeline.h"
#include "catalog/vips_runtime.h"
#include "core/error.h"

namespace tessary::catalog {

RgbPixels decode_rgb_pixels(const std::string& file) {
  ensure_vips();
  try {
    LoadedPhoto loaded = decode_photo_file(file, 0);
    vips::VImage rgb = to_rgb8(loaded.image.pixels);
    RgbPixels out;
    size_t size = 0;
    out.bytes.reset(static_cast<std::uint8_t*>(rgb.write_to_memory(&size)));
    out.width = static_cast<std::uint32_t>(rgb.width());
    out.height = static_cast<std::uint32_t>(rgb.height());
    // RGB rows hold three bytes a pixel with no padding, so a 4000 × 3000 photo must yield exactly
    // 36,000,000 bytes.
    if (size != std::size_t{out.width} * out.height * 3) throw Error("unexpected pixel layout");
    return out;
  } catch (const vips::VError& e) {
    throw Error(vips_error_text(e));
  }
}

}  // namespace tessary::catalog
