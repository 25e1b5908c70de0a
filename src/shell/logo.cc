/*
 * Rasterises the emblem as opaque RGBA. Each pixel is sampled on a 4 × 4 grid against in_mark, and
 * the share of covered samples blends the ground colour toward the mark colour, which smooths the
 * edges.
 */
#include "shell/logo.h"

#include <cmath>

namespace tessary::shell {
namespace {

struct Rgb {
  double r, g, b;
};
constexpr Rgb kGround{0x09, 0x29, 0x4E};
constexpr Rgb kMark{0xF2, 0xF5, 0xF9};

// Whether the emblem covers the point (x, y) of the unit square.
bool in_mark(double x, double y) {
  double d = std::hypot(x - 0.5, y - 0.5);
  // A point is covered when its distance from the centre lies in the ring band from 0.30 to 0.40,
  // or inside the disc of radius 0.16.
  return (d >= 0.30 && d <= 0.40) || d <= 0.16;
}

}  // namespace

std::vector<std::uint8_t> render_logo(int size) {
  constexpr int kSamples = 4;  // per axis, for smooth edges
  std::vector<std::uint8_t> out(static_cast<size_t>(size) * size * 4);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          double x = (px + (sx + 0.5) / kSamples) / size;
          double y = (py + (sy + 0.5) / kSamples) / size;
          hits += in_mark(x, y) ? 1 : 0;
        }
      }
      // For example, 8 of 16 samples give a = 0.5, so red becomes lround(9 + 233 × 0.5) = 126.
      double a = static_cast<double>(hits) / (kSamples * kSamples);
      auto mix = [a](double ground, double mark) {
        return static_cast<std::uint8_t>(std::lround(ground + (mark - ground) * a));
      };
      std::uint8_t* p = &out[(static_cast<size_t>(py) * size + px) * 4];
      p[0] = mix(kGround.r, kMark.r);
      p[1] = mix(kGround.g, kMark.g);
      p[2] = mix(kGround.b, kMark.b);
      p[3] = 0xFF;
    }
  }
  return out;
}

}  // namespace tessary::shell
