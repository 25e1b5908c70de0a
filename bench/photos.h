// Generated photos for the catalog benchmarks, made to cost what camera JPEGs cost to
// decode: quality 92, light with structure (gradients, shapes, fine texture) under
// per-channel sensor noise of sigma 9, 4:2:0 chroma and a camera's EXIF block, so the files
// are as large (3-6 MB at 12 MP) and their entropy decoding as slow as real photos'. Smooth
// pictures compress to a fraction of that and decode several times faster, which would flatter
// every figure.
//
// Making noise for every file would take minutes, so a few noisy base pictures, larger
// than a photo, are made once in memory; each photo is a different window of one base with
// a noisy patch of another base set in at its own place and its own exposure, so every
// file has its own content and hash. The files are kept in the build tree between runs.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "catalog/vips_runtime.h"
#include "parallel.h"

namespace bench {

inline constexpr int kPhotoQuality = 92;
inline constexpr double kSensorNoiseSigma = 9.0;
inline constexpr int kBasePictures = 6;
// How far a photo's window may move within its base, in pixels each way.
inline constexpr int kWindowSlackX = 240, kWindowSlackY = 180;

namespace detail {

// One base picture: two crossing colour gradients, a row of soft-lit discs and bars, a
// patch of fine woven texture, then Gaussian noise of its own in each channel. Held in
// memory as 8-bit RGB.
inline vips::VImage base_picture(int b, int width, int height) {
  using vips::VImage;
  const VImage xy = VImage::xyz(width, height);
  const VImage x = xy[0], y = xy[1];
  const double fx = 1.0 / width, fy = 1.0 / height;
  // Light falling from a different side in every base.
  const VImage r = x * ((150.0 + 20 * b) * fx) + y * (40.0 * fy) + 30;
  const VImage g = y * ((160.0 - 15 * b) * fy) + x * (30.0 * fx) + 40 + 5 * b;
  const VImage bl = (x + y) * (110.0 / (width + height)) + 60 + 8 * (b % 3);
  VImage pic = VImage::bandjoin(std::vector<VImage>{r, g, bl}).cast(VIPS_FORMAT_UCHAR);
  pic = pic.copy_memory();

  // Shapes: discs and bars in colours of their own, drawn onto the light.
  for (int s = 0; s < 14; ++s) {
    const int cx = (width * ((s * 7 + b * 3) % 13 + 1)) / 15;
    const int cy = (height * ((s * 5 + b * 2) % 11 + 1)) / 13;
    const std::vector<double> ink = {static_cast<double>((s * 53 + b * 31) % 200 + 30),
                                     static_cast<double>((s * 97 + b * 17) % 200 + 30),
                                     static_cast<double>((s * 29 + b * 71) % 200 + 30)};
    if (s % 2 == 0) {
      pic.draw_circle(ink, cx, cy, height / (8 + s % 5), VImage::option()->set("fill", true));
    } else {
      pic.draw_rect(ink, cx - width / 20, cy - height / (10 + s % 4), width / (6 + s % 3),
                    height / (12 + s % 5), VImage::option()->set("fill", true));
    }
  }

  // Fine texture (cloth, grass, hair) over the lower third.
  const VImage weave = ((x * 0.9).sin() * (y * 0.7 + x * 0.2).cos() * 18.0).cast(VIPS_FORMAT_FLOAT);
  const VImage lower = y > (height * 2 / 3);
  pic = lower.ifthenelse(pic + weave, pic);

  // Sensor noise: independent in every channel, as a Bayer sensor's is after demosaicing.
  std::vector<VImage> noise;
  for (int c = 0; c < 3; ++c) {
    noise.push_back(VImage::gaussnoise(width, height,
                                       VImage::option()
                                           ->set("sigma", kSensorNoiseSigma)
                                           ->set("mean", 0.0)
                                           ->set("seed", b * 3 + c)));
  }
  return (pic + VImage::bandjoin(noise)).cast(VIPS_FORMAT_UCHAR).copy_memory();
}

}  // namespace detail

// n camera-like JPEGs of width x height in dir, IMG_0000.jpg onwards; files already there
// are kept.
inline std::vector<std::string> make_photos(const std::filesystem::path& dir, int n, int width,
                                            int height) {
  namespace fs = std::filesystem;
  using vips::VImage;
  tessary::catalog::ensure_vips();
  fs::create_directories(dir);
  std::vector<std::string> files(n);
  std::vector<int> missing;
  for (int i = 0; i < n; ++i) {
    files[i] = (dir / fmt::format("IMG_{:04d}.jpg", i)).string();
    if (!fs::exists(files[i])) missing.push_back(i);
  }
  if (missing.empty()) return files;

  const int bases = std::min(kBasePictures, n);
  std::vector<VImage> base(bases);
  parallel_for(bases, [&](int b) {
    base[b] = detail::base_picture(b, width + kWindowSlackX, height + kWindowSlackY);
  });

  parallel_for(static_cast<int>(missing.size()), [&](int k) {
    const int i = missing[k];
    const int b = i % bases;
    const int j = i / bases;
    // The window: 16 x 12 places 15 and 15 pixels apart, then a second ring offset by
    // 7 pixels, enough for 384 photos per base before any two share a window.
    const int dx = (j % 16) * 15 + ((j / 192) % 2) * 7;
    const int dy = ((j / 16) % 12) * 15 + ((j / 192) % 2) * 7;
    VImage pic = base[b].extract_area(dx, dy, width, height);
    // A patch of another base, somewhere else in every photo: a subject of its own.
    const VImage& other = base[(b + 1 + j % (bases > 1 ? bases - 1 : 1)) % bases];
    const int pw = width / 4, ph = height / 3;
    const int px = (i * 397) % (width - pw), py = (i * 211) % (height - ph);
    pic = pic.insert(other.extract_area((i * 131) % (width - pw), (i * 89) % (height - ph), pw, ph),
                     px, py);
    // Its own exposure.
    const double gain = 0.9 + 0.004 * (i % 50);
    pic = pic.linear(gain, static_cast<double>(i % 7) - 3).cast(VIPS_FORMAT_UCHAR).copy();
    // The EXIF block a camera writes, with a capture time of its own (a shot every 2 s).
    pic.set("exif-ifd0-Make", "Canon");
    pic.set("exif-ifd0-Model", "Canon EOS 90D");
    pic.set("exif-ifd2-DateTimeOriginal",
            fmt::format("2026:05:14 {:02d}:{:02d}:{:02d}", 9 + i / 1800, i / 30 % 60, i * 2 % 60)
                .c_str());
    pic.set("exif-ifd2-ExposureTime", "1/1000");
    pic.set("exif-ifd2-FNumber", "28/10");
    pic.set("exif-ifd2-ISOSpeedRatings", "1600");
    const std::string part = files[i] + ".part";
    pic.jpegsave(part.c_str(), VImage::option()
                                   ->set("Q", kPhotoQuality)
                                   ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON));
    fs::rename(part, files[i]);
  });
  return files;
}

}  // namespace bench
