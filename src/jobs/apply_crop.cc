#include "jobs/apply_crop.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>

namespace tessary::jobs {
namespace {

constexpr float kMaxAngle = 45.0f;
constexpr float kMinAngle = 0.01f;

// A float turned into a pixel count: NaN and negatives give 0, too large gives `limit`.
int to_count(float v, int limit) {
  if (!(v > 0.0f)) return 0;
  if (v >= static_cast<float>(limit)) return limit;
  return static_cast<int>(v);
}

// a + (b - a) * f, clamped to 0..255 and truncated: equal neighbours give their own value
// back exactly, so an opaque alpha stays 255 and a flat area stays flat.
float blend(float a, float b, float f) {
  const float v = a + (b - a) * f;
  return std::trunc(std::clamp(v, 0.0f, 255.0f));
}

// The rectangle `r` of the picture turned by `angle` degrees counterclockwise about the
// centre of its canvas, as RGBA. Each canvas pixel (x, y) samples the source at the point
// the inverse turn takes it to; a point whose 2 × 2 neighbourhood leaves the source is
// opaque black. Only the pixels the cut keeps are computed: every one depends on the
// source alone, and the whole turned canvas would cost a second full-size picture.
imaging::Raster straighten(const imaging::Raster& src, float angle, const CropRect& r) {
  const int w = src.width, h = src.height, bands = src.bands;
  imaging::Raster out(r.width, r.height, 4);
  const float cx = static_cast<float>(w) / 2.0f;
  const float cy = static_cast<float>(h) / 2.0f;
  const float phi = angle * std::numbers::pi_v<float> / 180.0f;
  const float cs = std::cos(phi), sn = std::sin(phi);
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  for (int y = r.top; y < r.top + r.height; ++y) {
    uint8_t* dst = out.row(y - r.top);
    const float dy = static_cast<float>(y) - cy;
    for (int x = r.left; x < r.left + r.width; ++x, dst += 4) {
      const float dx = static_cast<float>(x) - cx;
      const float sx = cx + cs * dx - sn * dy;
      const float sy = cy + sn * dx + cs * dy;
      const float x0f = std::floor(sx), y0f = std::floor(sy);
      if (!(x0f >= 0.0f && y0f >= 0.0f && x0f + 1.0f < fw && y0f + 1.0f < fh)) {
        dst[0] = dst[1] = dst[2] = 0;
        dst[3] = 255;
        continue;
      }
      const float fx = sx - x0f, fy = sy - y0f;
      const int x0 = static_cast<int>(x0f), y0 = static_cast<int>(y0f);
      const uint8_t* p00 = src.at(x0, y0);
      const uint8_t* p10 = p00 + bands;
      const uint8_t* p01 = src.at(x0, y0 + 1);
      const uint8_t* p11 = p01 + bands;
      uint8_t v[4];
      for (int c = 0; c < bands; ++c) {
        const float top = blend(p00[c], p10[c], fx);
        const float bottom = blend(p01[c], p11[c], fx);
        v[c] = static_cast<uint8_t>(blend(top, bottom, fy));
      }
      switch (bands) {
        case 1:
          dst[0] = dst[1] = dst[2] = v[0];
          dst[3] = 255;
          break;
        case 2:
          dst[0] = dst[1] = dst[2] = v[0];
          dst[3] = v[1];
          break;
        case 3:
          std::memcpy(dst, v, 3);
          dst[3] = 255;
          break;
        default:
          std::memcpy(dst, v, 4);
          break;
      }
    }
  }
  return out;
}

}  // namespace

CropRect crop_rect(const PhotoCrop& crop, int width, int height) {
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  const float x = std::clamp(crop.crop_x, 0.0f, 1.0f);
  const float y = std::clamp(crop.crop_y, 0.0f, 1.0f);
  const float cw = std::clamp(crop.crop_w, 0.001f, 1.0f);
  const float ch = std::clamp(crop.crop_h, 0.001f, 1.0f);
  CropRect r;
  r.left = to_count(std::floor(x * fw), width);
  r.top = to_count(std::floor(y * fh), height);
  r.width = std::max(to_count(std::round(cw * fw), width), 1);
  r.height = std::max(to_count(std::round(ch * fh), height), 1);
  r.width = std::max(std::min(r.width, width - r.left), 1);
  r.height = std::max(std::min(r.height, height - r.top), 1);
  r.width = std::min(r.width, width - r.left);
  r.height = std::min(r.height, height - r.top);
  return r;
}

imaging::Raster apply_crop(imaging::Raster image, const PhotoCrop& crop) {
  if (crop_is_identity(crop)) return image;
  // std::clamp hands a NaN angle back, which then straightens nothing.
  const float angle = std::clamp(crop.rotation_deg, -kMaxAngle, kMaxAngle);
  // The turned canvas keeps the image's size, so the cut is the same rectangle either way.
  const CropRect r = crop_rect(crop, image.width, image.height);
  if (std::fabs(angle) >= kMinAngle) return straighten(image, angle, r);
  if (r.left == 0 && r.top == 0 && r.width == image.width && r.height == image.height) {
    return image;
  }
  imaging::Raster out(r.width, r.height, image.bands);
  if (out.empty()) return out;
  for (int y = 0; y < r.height; ++y) {
    std::memcpy(out.row(y), image.at(r.left, r.top + y), out.row_bytes());
  }
  return out;
}

}  // namespace tessary::jobs
