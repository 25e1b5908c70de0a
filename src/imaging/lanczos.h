// Resampling with the Lanczos filter of window 3, to an exact output size.
//
// Each output pixel is the weighted sum of the source pixels whose centres lie within
// three filter widths of its centre, where a filter width is one source pixel when
// enlarging and the shrink factor when shrinking (so every source pixel counts on the
// way down). Weights are normalised per pixel, which keeps the image's edges from
// darkening; results are rounded half away from zero and clamped to 0..255. Channels,
// alpha included, are filtered independently (straight alpha, not premultiplied).
//
// The filter runs down the columns first, one output row at a time, and then along that
// row. Each source row is converted to floats once, into a ring of as many rows as one
// output row reads; besides the source and the result that ring and one row of floats are
// all it holds. A large resize shares its output rows out among a few threads, each with a
// ring of its own; every output row is computed the same way whichever thread does it, so
// the result does not depend on the number of threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "imaging/raster.h"

namespace tessary::imaging {

// `src` resampled to width × height (both at least 1). An empty source gives an empty
// result of the same band count.
Raster resize_lanczos3(const Raster& src, int width, int height);

// How many rows of a source being filled in, top down, are complete.
class RowFeed {
 public:
  // The first `rows` rows are written (a count only ever grows).
  void publish(int rows);
  // Waits until the first `rows` rows are written; false when the filling stopped first.
  bool wait_for(int rows);
  // No more rows will come: every waiter is woken.
  void stop();

 private:
  std::atomic<int> ready_{0};
  bool stopped_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// resize_lanczos3 of a source still being decoded: `fill` runs on the calling thread, writes
// `src`'s rows top down and publishes them on the feed, while threads compute each output
// row as soon as the source rows it reads are there. The result is resize_lanczos3's to the
// bit. What `fill` throws is thrown here, once every thread has stopped.
Raster resize_lanczos3_as_filled(const Raster& src, int width, int height,
                                 const std::function<void(RowFeed&)>& fill);

}  // namespace tessary::imaging
