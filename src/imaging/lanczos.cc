#include "imaging/lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tessary::imaging {
namespace {

constexpr double kWindow = 3.0;

double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (std::fabs(x) >= kWindow) return 0.0;
  const double px = std::numbers::pi * x;
  return kWindow * std::sin(px) * std::sin(px / kWindow) / (px * px);
}

// The source indices and weights of every output index along one axis, `stride` slots per
// output index (unused slots weigh 0 and point at index 0).
struct Taps {
  int stride = 0;
  std::vector<int> index;
  std::vector<float> weight;
};

Taps taps_for(int src, int dst) {
  const double scale = static_cast<double>(src) / dst;
  const double stretch = std::max(1.0, scale);
  const double support = kWindow * stretch;
  Taps t;
  // Pixel j's centre is j + 0.5: the taps of a centre c are the j within (c - support - 0.5,
  // c + support - 0.5), never more than 2 * support + 3 of them.
  t.stride = static_cast<int>(std::ceil(2.0 * support)) + 3;
  t.index.assign(static_cast<size_t>(dst) * t.stride, 0);
  t.weight.assign(static_cast<size_t>(dst) * t.stride, 0.0f);
  std::vector<double> w(static_cast<size_t>(t.stride));
  for (int i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * scale;
    const int lo = std::max(0, static_cast<int>(std::floor(center - support - 0.5)));
    const int hi = std::min(src - 1, static_cast<int>(std::ceil(center + support - 0.5)));
    double sum = 0.0;
    int n = 0;
    for (int j = lo; j <= hi && n < t.stride; ++j, ++n) {
      w[static_cast<size_t>(n)] = lanczos3((j + 0.5 - center) / stretch);
      sum += w[static_cast<size_t>(n)];
    }
    const size_t base = static_cast<size_t>(i) * t.stride;
    for (int k = 0; k < n; ++k) {
      t.index[base + k] = lo + k;
      t.weight[base + k] = static_cast<float>(sum != 0.0 ? w[static_cast<size_t>(k)] / sum : 0.0);
    }
  }
  return t;
}

uint8_t to_byte(float v) {
  const float r = std::round(v);
  return static_cast<uint8_t>(r <= 0.0f ? 0.0f : (r >= 255.0f ? 255.0f : r));
}

}  // namespace

Raster resize_lanczos3(const Raster& src, int width, int height) {
  if (src.empty()) return Raster(0, 0, src.bands);
  const int bands = src.bands;
  Raster out(width, height, bands);
  const Taps rows = taps_for(src.height, height);
  const Taps cols = taps_for(src.width, width);
  const size_t line = src.row_bytes();
  std::vector<float> acc(line);
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const size_t rbase = static_cast<size_t>(y) * rows.stride;
    for (int k = 0; k < rows.stride; ++k) {
      const float w = rows.weight[rbase + k];
      if (w == 0.0f) continue;
      const uint8_t* in = src.row(rows.index[rbase + k]);
      float* a = acc.data();
      for (size_t i = 0; i < line; ++i) a[i] += w * static_cast<float>(in[i]);
    }
    uint8_t* dst = out.row(y);
    for (int x = 0; x < width; ++x) {
      const size_t cbase = static_cast<size_t>(x) * cols.stride;
      float sum[4] = {0, 0, 0, 0};
      for (int k = 0; k < cols.stride; ++k) {
        const float w = cols.weight[cbase + k];
        const float* p = acc.data() + static_cast<size_t>(cols.index[cbase + k]) * bands;
        for (int c = 0; c < bands; ++c) sum[c] += w * p[c];
      }
      for (int c = 0; c < bands; ++c) dst[static_cast<size_t>(x) * bands + c] = to_byte(sum[c]);
    }
  }
  return out;
}

}  // namespace tessary::imaging
