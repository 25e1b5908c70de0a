#include "imaging/lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <system_error>
#include <thread>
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

// Rounds half away from zero, as std::round does, and clamps to 0..255, without the
// library call (it costs more than the filtering of a pixel). Below 256 a float's whole part
// and fraction are both exact, so the result is std::round's to the bit.
uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  const int whole = static_cast<int>(v);
  return static_cast<uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

// The source rows as floats, each converted once for all the output rows that read it. The
// taps of one output row are consecutive source rows and move down from one output row to
// the next, so a ring of `stride` rows, slot = row modulo stride, holds every row one output
// row needs. A very strong shrink reads so many rows per output row that the ring would
// cost more memory than the conversions it saves: there the rows are converted as read.
class FloatRows {
 public:
  FloatRows(const Raster& src, int slots)
      : src_(src),
        slots_(slots),
        line_(src.row_bytes()),
        data_(static_cast<size_t>(slots) * line_),
        held_(static_cast<size_t>(slots), -1) {}

  const float* row(int y) {
    const auto slot = static_cast<size_t>(y % slots_);
    float* out = data_.data() + slot * line_;
    if (held_[slot] != y) {
      const uint8_t* in = src_.row(y);
      for (size_t i = 0; i < line_; ++i) out[i] = static_cast<float>(in[i]);
      held_[slot] = y;
    }
    return out;
  }

 private:
  const Raster& src_;
  int slots_;
  size_t line_;
  std::vector<float> data_;
  std::vector<int> held_;
};

// One output row along its length, from the column sums in `acc`; the band count is fixed
// at compile time so the inner loop unrolls.
template <int kBands>
void filter_row(const float* acc, const Taps& cols, int width, uint8_t* dst) {
  for (int x = 0; x < width; ++x) {
    const size_t cbase = static_cast<size_t>(x) * cols.stride;
    float sum[kBands] = {};
    for (int k = 0; k < cols.stride; ++k) {
      const float w = cols.weight[cbase + k];
      const float* p = acc + static_cast<size_t>(cols.index[cbase + k]) * kBands;
      for (int c = 0; c < kBands; ++c) sum[c] += w * p[c];
    }
    for (int c = 0; c < kBands; ++c) dst[static_cast<size_t>(x) * kBands + c] = to_byte(sum[c]);
  }
}

// Output rows [first, last): down the columns into `acc`, then along the row. With a feed,
// each output row waits for the source rows it reads; gives up when the feed stops short.
void resize_rows(const Raster& src, Raster& out, const Taps& rows, const Taps& cols,
                 FloatRows* source_rows, std::vector<float>& acc, int first, int last,
                 RowFeed* feed) {
  const int bands = src.bands;
  const int width = out.width;
  const size_t line = src.row_bytes();
  for (int y = first; y < last; ++y) {
    const size_t rbase = static_cast<size_t>(y) * rows.stride;
    if (feed != nullptr) {
      int needed = 0;
      for (int k = 0; k < rows.stride; ++k) {
        if (rows.weight[rbase + k] != 0.0f) needed = std::max(needed, rows.index[rbase + k] + 1);
      }
      if (!feed->wait_for(needed)) return;
    }
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int k = 0; k < rows.stride; ++k) {
      const float w = rows.weight[rbase + k];
      if (w == 0.0f) continue;
      float* a = acc.data();
      if (source_rows != nullptr) {
        const float* in = source_rows->row(rows.index[rbase + k]);
        for (size_t i = 0; i < line; ++i) a[i] += w * in[i];
      } else {
        const uint8_t* in = src.row(rows.index[rbase + k]);
        for (size_t i = 0; i < line; ++i) a[i] += w * static_cast<float>(in[i]);
      }
    }
    uint8_t* dst = out.row(y);
    switch (bands) {
      case 1:
        filter_row<1>(acc.data(), cols, width, dst);
        break;
      case 2:
        filter_row<2>(acc.data(), cols, width, dst);
        break;
      case 3:
        filter_row<3>(acc.data(), cols, width, dst);
        break;
      default:
        filter_row<4>(acc.data(), cols, width, dst);
        break;
    }
  }
}

// Below this many multiply-adds a resize runs on the calling thread alone (a thumbnail, a
// watermark); above it the output rows are shared out among threads.
constexpr double kWorkPerThread = 8e6;
constexpr unsigned kMaxThreads = 8;
// The most memory all threads' rings of converted rows may take together.
constexpr double kRingBudget = 32.0 * 1024 * 1024;

}  // namespace

void RowFeed::publish(int rows) {
  {
    std::lock_guard lock(mutex_);
    if (rows > ready_.load(std::memory_order_relaxed)) {
      ready_.store(rows, std::memory_order_release);
    }
  }
  changed_.notify_all();
}

bool RowFeed::wait_for(int rows) {
  if (ready_.load(std::memory_order_acquire) >= rows) return true;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopped_ || ready_.load(std::memory_order_acquire) >= rows; });
  return ready_.load(std::memory_order_acquire) >= rows;
}

void RowFeed::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

namespace {

// The resize shared out among threads. Without `fill` the calling thread takes the first
// share; with it the calling thread fills the source while the threads take every share.
Raster run_resize(const Raster& src, int width, int height,
                  const std::function<void(RowFeed&)>* fill) {
  Raster out(width, height, src.bands);
  const Taps rows = taps_for(src.height, height);
  const Taps cols = taps_for(src.width, width);

  const double work =
      static_cast<double>(height) * (static_cast<double>(src.row_bytes()) * rows.stride +
                                     static_cast<double>(out.row_bytes()) * cols.stride);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int parts = static_cast<int>(
      std::clamp<double>(std::min<double>({static_cast<double>(std::min(cores, kMaxThreads)),
                                           work / kWorkPerThread, static_cast<double>(height)}),
                         1.0, static_cast<double>(kMaxThreads)));

  const double ring_bytes = static_cast<double>(rows.stride) * src.row_bytes() * sizeof(float);
  const bool rings = ring_bytes * parts <= kRingBudget;

  // Every part's buffers are made here, so a worker never allocates (nor throws).
  std::vector<FloatRows> source_rows;
  std::vector<std::vector<float>> accs;
  source_rows.reserve(static_cast<size_t>(parts));
  for (int p = 0; p < parts; ++p) {
    if (rings) source_rows.emplace_back(src, rows.stride);
    accs.emplace_back(src.row_bytes());
  }
  RowFeed feed;
  RowFeed* const waits = fill != nullptr ? &feed : nullptr;
  const auto run = [&](int p) {
    resize_rows(src, out, rows, cols, rings ? &source_rows[static_cast<size_t>(p)] : nullptr,
                accs[static_cast<size_t>(p)], static_cast<int>(int64_t{height} * p / parts),
                static_cast<int>(int64_t{height} * (p + 1) / parts), waits);
  };
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(parts));
  int started = fill != nullptr ? 0 : 1;
  for (; started < parts; ++started) {
    try {
      workers.emplace_back(run, started);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the calling thread does the rest
    }
  }
  if (fill != nullptr) {
    try {
      (*fill)(feed);
    } catch (...) {
      feed.stop();
      for (std::thread& t : workers) t.join();
      throw;
    }
    feed.publish(src.height);
  }
  for (int p = started; p < parts; ++p) run(p);
  if (fill == nullptr) run(0);
  for (std::thread& t : workers) t.join();
  return out;
}

}  // namespace

Raster resize_lanczos3(const Raster& src, int width, int height) {
  if (src.empty()) return Raster(0, 0, src.bands);
  return run_resize(src, width, height, nullptr);
}

Raster resize_lanczos3_as_filled(const Raster& src, int width, int height,
                                 const std::function<void(RowFeed&)>& fill) {
  if (src.empty()) {
    RowFeed feed;
    fill(feed);
    return Raster(0, 0, src.bands);
  }
  return run_resize(src, width, height, &fill);
}

}  // namespace tessary::imaging
