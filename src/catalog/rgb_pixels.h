// A whole photo decoded into memory as 8-bit RGB rows, for the colour statistics that read
// pixels directly (kit colours, the subject picker).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <glib.h>

#include "face/color_choice.h"

namespace tessary::catalog {

// Rows packed without padding (3 × width bytes each), in a buffer libvips allocated.
struct RgbPixels {
  std::unique_ptr<std::uint8_t, void (*)(void*)> bytes{nullptr, g_free};
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  face::RgbImageView view() const {
    return {{bytes.get(), std::size_t{width} * height * 3}, width, height};
  }
};

// Decodes `file` by its extension into its stored pixel grid (no EXIF orientation applied)
// and reads every pixel, so a truncated file fails here and not with a half-grey picture.
// Starts libvips when needed. Throws tessary::Error with the decoder's reason.
RgbPixels decode_rgb_pixels(const std::string& file);

}  // namespace tessary::catalog
