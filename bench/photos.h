// Generated photos for the catalog benchmarks: smooth colour light with grain, different
// in every file, kept in the build tree between runs (making them takes longer than a
// benchmark).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "catalog/vips_runtime.h"
#include "parallel.h"

namespace bench {

inline std::vector<std::string> make_photos(const std::filesystem::path& dir, int n, int width,
                                            int height) {
  namespace fs = std::filesystem;
  tessary::catalog::ensure_vips();
  fs::create_directories(dir);
  std::vector<std::string> files(n);
  parallel_for(n, [&](int i) {
    files[i] = (dir / fmt::format("IMG_{:04d}.jpg", i)).string();
    if (fs::exists(files[i])) return;
    vips::VImage xy = vips::VImage::xyz(width, height);
    vips::VImage r = xy[0] * (200.0 / width) + 20 + i % 30;
    vips::VImage g = xy[1] * (180.0 / height) + 30 + i % 7;
    vips::VImage b = (xy[0] + xy[1]) * (120.0 / (width + height)) + 60;
    vips::VImage grain = vips::VImage::gaussnoise(
        width, height, vips::VImage::option()->set("sigma", 10.0)->set("mean", 0.0));
    vips::VImage pic = (vips::VImage::bandjoin(std::vector<vips::VImage>{r, g, b}) + grain)
                           .cast(VIPS_FORMAT_UCHAR);
    const std::string part = files[i] + ".part";
    pic.jpegsave(part.c_str(), vips::VImage::option()->set("Q", 90));
    fs::rename(part, files[i]);
  });
  return files;
}

}  // namespace bench
