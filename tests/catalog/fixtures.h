// Images the catalog tests write with libvips.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/vips_runtime.h"
#include "support/exiftool_fixtures.h"

namespace tessary::testing {

// A w × h 8-bit RGB picture with a gradient, so encoders have something to work on.
inline vips::VImage gradient(int w, int h, int bands = 3) {
  catalog::ensure_vips();
  vips::VImage xy = vips::VImage::xyz(w, h);
  vips::VImage x = xy[0] * (255.0 / std::max(1, w - 1));
  vips::VImage y = xy[1] * (255.0 / std::max(1, h - 1));
  std::vector<vips::VImage> planes = {x, y, (x + y) / 2, x * 0 + 200};
  planes.resize(bands);
  return vips::VImage::bandjoin(planes).cast(VIPS_FORMAT_UCHAR);
}

// Noise compresses badly: a small JPEG of it still has many bytes.
inline vips::VImage noise(int w, int h) {
  catalog::ensure_vips();
  return vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("mean", 128.0)->set(
                                            "sigma", 60.0))
      .bandjoin({vips::VImage::gaussnoise(w, h), vips::VImage::gaussnoise(w, h)})
      .cast(VIPS_FORMAT_UCHAR);
}

inline std::filesystem::path write_image(const vips::VImage& image,
                                         const std::filesystem::path& path) {
  image.write_to_file(path.c_str());
  return path;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Size {
  int width, height, bands;
};

inline Size image_size(const std::filesystem::path& path) {
  vips::VImage img = vips::VImage::new_from_file(path.c_str());
  return {img.width(), img.height(), img.bands()};
}

}  // namespace tessary::testing
