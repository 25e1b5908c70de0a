#include "catalog/triangle_resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tessary::catalog {
namespace {

// Weights are 8-bit fixed point summing to 256, so a weighted sum of 8-bit samples fits
// 16 bits (256 × 255 + 128 < 65536) and the filter loops run on 16-bit lanes.
constexpr int kWeightBits = 8;
constexpr uint16_t kWeightOne = 1 << kWeightBits;
constexpr uint16_t kRounding = 1 << (kWeightBits - 1);

FilterTaps make_taps(int in, int out) {
  const double scale = static_cast<double>(out) / in;
  // Shrinking stretches the triangle over 1/scale source pixels on each side.
  const double radius = scale < 1.0 ? 1.0 / scale : 1.0;
  const double slope = scale < 1.0 ? scale : 1.0;
  FilterTaps taps;
  taps.count = std::min(in, static_cast<int>(std::ceil(radius * 2.0)) + 1);
  taps.start.resize(static_cast<size_t>(out));
  taps.weights.assign(static_cast<size_t>(out) * static_cast<size_t>(taps.count), 0);
  std::vector<double> w(static_cast<size_t>(taps.count));
  for (int i = 0; i < out; ++i) {
    const double center = (i + 0.5) / scale - 0.5;
    const int first = static_cast<int>(std::floor(center - radius)) + 1;
    const int last = static_cast<int>(std::ceil(center + radius)) - 1;
    const int start = std::clamp(first, 0, in - taps.count);
    taps.start[static_cast<size_t>(i)] = start;
    std::fill(w.begin(), w.end(), 0.0);
    double total = 0.0;
    for (int j = first; j <= last; ++j) {
      const double weight = 1.0 - std::abs(j - center) * slope;
      if (weight <= 0.0) continue;
      // Past the edge the outermost pixel repeats.
      w[static_cast<size_t>(std::clamp(j, 0, in - 1) - start)] += weight;
      total += weight;
    }
    if (total <= 0.0) {  // only for degenerate scales: keep the nearest pixel
      const int nearest = std::clamp(static_cast<int>(std::lround(center)), 0, in - 1);
      w[static_cast<size_t>(nearest - start)] = total = 1.0;
    }
    // Rounding the running sum keeps every weight non-negative and the total exact, so a
    // flat area stays exactly flat.
    uint16_t* fixed = &taps.weights[static_cast<size_t>(i) * static_cast<size_t>(taps.count)];
    double running = 0.0;
    long before = 0;
    for (int t = 0; t < taps.count; ++t) {
      running += w[static_cast<size_t>(t)];
      const long upto = t + 1 == taps.count ? kWeightOne : std::lround(running / total * kWeightOne);
      fixed[t] = static_cast<uint16_t>(upto - before);
      before = upto;
    }
  }
  return taps;
}

// acc[i] = Σ w[t] × rows[t][i] for i < len (plus the rounding half): the filter along
// the row axis. The inner loops run over contiguous bytes, which the compiler turns into
// 16-bit vector arithmetic; taking the non-zero taps two at a time halves the passes over
// the accumulators.
void accumulate(const uint8_t* const* rows, const uint16_t* w, int n, size_t len,
                uint16_t* __restrict acc) {
  auto next_tap = [&](int from) {
    while (from < n && w[from] == 0) ++from;
    return from;
  };
  bool started = false;
  for (int a = next_tap(0); a < n;) {
    const int b = next_tap(a + 1);
    const uint8_t* __restrict ra = rows[a];
    const uint16_t ka = w[a];
    if (b < n) {
      const uint8_t* __restrict rb = rows[b];
      const uint16_t kb = w[b];
      if (started) {
        for (size_t i = 0; i < len; ++i) {
          acc[i] = static_cast<uint16_t>(acc[i] + ka * ra[i] + kb * rb[i]);
        }
      } else {
        for (size_t i = 0; i < len; ++i) {
          acc[i] = static_cast<uint16_t>(kRounding + ka * ra[i] + kb * rb[i]);
        }
      }
      a = next_tap(b + 1);
    } else {
      if (started) {
        for (size_t i = 0; i < len; ++i) acc[i] = static_cast<uint16_t>(acc[i] + ka * ra[i]);
      } else {
        for (size_t i = 0; i < len; ++i) acc[i] = static_cast<uint16_t>(kRounding + ka * ra[i]);
      }
      a = n;
    }
    started = true;
  }
  if (!started) std::fill(acc, acc + len, kRounding);
}

// Writes the accumulated pixels `pitch` bytes apart: as one row (pitch = Bands) or as a
// column of a block turned on its side, so no separate transposing pass is needed.
template <int Bands>
void store_pixels(const uint16_t* __restrict acc, size_t pixels, uint8_t* __restrict out,
                  size_t pitch) {
  for (size_t p = 0; p < pixels; ++p) {
    for (int b = 0; b < Bands; ++b) {
      out[p * pitch + b] = static_cast<uint8_t>(acc[p * Bands + b] >> kWeightBits);
    }
  }
}

void store(const uint16_t* acc, size_t pixels, int bands, uint8_t* out, size_t pitch) {
  switch (bands) {
    case 1: return store_pixels<1>(acc, pixels, out, pitch);
    case 2: return store_pixels<2>(acc, pixels, out, pitch);
    case 3: return store_pixels<3>(acc, pixels, out, pitch);
    default: return store_pixels<4>(acc, pixels, out, pitch);
  }
}

// Rows of output per strip: the horizontal pass works on a strip turned on its side, so
// that it too filters contiguous bytes; a strip stays in cache.
constexpr int kStrip = 32;

}  // namespace

TriangleResampler::TriangleResampler(int width, int height, int bands, int out_width,
                                     int out_height, uint8_t* out)
    : width_(width), height_(height), bands_(bands), out_width_(out_width),
      out_height_(out_height), out_(out) {
  if (width < 1 || height < 1 || bands < 1 || bands > 4 || out_width < 1 || out_height < 1) {
    throw std::invalid_argument("resample_triangle: empty image or unsupported bands");
  }
  v_ = make_taps(height, out_height);
  h_ = make_taps(width, out_width);
  in_row_ = static_cast<size_t>(width) * static_cast<size_t>(bands);
  out_row_ = static_cast<size_t>(out_width) * static_cast<size_t>(bands);
  ring_.resize(static_cast<size_t>(v_.count) * in_row_);
  if (out_width != width) turned_.resize(static_cast<size_t>(kStrip) * in_row_);
  acc_.resize(std::max(in_row_, static_cast<size_t>(kStrip) * static_cast<size_t>(bands)));
  rows_.resize(static_cast<size_t>(std::max(v_.count, h_.count)));
}

uint8_t* TriangleResampler::slot() {
  return ring_.data() + static_cast<size_t>(rows_in_ % v_.count) * in_row_;
}

void TriangleResampler::add_row(const uint8_t* row) {
  if (rows_in_ >= height_) throw std::logic_error("resample_triangle: too many rows");
  uint8_t* into = slot();
  if (row != into) std::memcpy(into, row, in_row_);
  ++rows_in_;
  // A row of the vertical pass is ready once its whole window has arrived. The window
  // never reaches back more than v_.count rows, so the ring still holds all of it.
  while (next_out_ < out_height_ &&
         v_.start[static_cast<size_t>(next_out_)] + v_.count <= rows_in_) {
    const size_t y = static_cast<size_t>(next_out_);
    for (int t = 0; t < v_.count; ++t) {
      const int source = v_.start[y] + t;
      rows_[static_cast<size_t>(t)] =
          ring_.data() + static_cast<size_t>(source % v_.count) * in_row_;
    }
    accumulate(rows_.data(), &v_.weights[y * static_cast<size_t>(v_.count)], v_.count, in_row_,
               acc_.data());
    const size_t bands = static_cast<size_t>(bands_);
    if (out_width_ == width_) {
      store(acc_.data(), static_cast<size_t>(width_), bands_, out_ + y * out_row_, bands);
    } else {
      // Row r of the strip becomes column r of the strip on its side: width_ rows of
      // `strip_height` pixels.
      const int strip_height = std::min(kStrip, out_height_ - strip_first_);
      store(acc_.data(), static_cast<size_t>(width_), bands_,
            turned_.data() + static_cast<size_t>(strip_rows_) * bands,
            static_cast<size_t>(strip_height) * bands);
    }
    ++strip_rows_;
    ++next_out_;
    if (strip_rows_ == kStrip || next_out_ == out_height_) flush_strip();
  }
}

void TriangleResampler::flush_strip() {
  const int n = strip_rows_;
  if (out_width_ != width_) {
    // The strip on its side: filter its rows like the source rows, and put each result,
    // a column of n output pixels, back in place across the n output rows.
    const size_t bands = static_cast<size_t>(bands_);
    const size_t side_row = static_cast<size_t>(n) * bands;
    uint8_t* dst = out_ + static_cast<size_t>(strip_first_) * out_row_;
    for (int x = 0; x < out_width_; ++x) {
      const size_t xi = static_cast<size_t>(x);
      for (int t = 0; t < h_.count; ++t) {
        rows_[static_cast<size_t>(t)] =
            turned_.data() + static_cast<size_t>(h_.start[xi] + t) * side_row;
      }
      accumulate(rows_.data(), &h_.weights[xi * static_cast<size_t>(h_.count)], h_.count,
                 side_row, acc_.data());
      store(acc_.data(), static_cast<size_t>(n), bands_, dst + xi * bands, out_row_);
    }
  }
  strip_first_ += n;
  strip_rows_ = 0;
}

}  // namespace tessary::catalog
