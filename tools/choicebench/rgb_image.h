// Photos decoded to 8-bit RGB with libvips. The format comes from the file name's extension
// (jpg, jpeg, jfif: JPEG; png, apng: PNG; webp: WebP; any case); the content is not sniffed,
// and an orientation tag is not applied, so boxes refer to the stored pixel grid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace choicebench {

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // row-major R, G, B, rows without padding
};

// Sets libvips up for this program (one thread, no operation cache, quiet); false with
// `error` set when it cannot start.
bool start_image_decoder(const char* argv0, std::string& error);
void stop_image_decoder();

// Decodes `path`; false with `error` set (the decoder's message) when it cannot.
bool decode_rgb(const std::string& path, RgbImage& out, std::string& error);

}  // namespace choicebench
