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
// row: besides the source and the result it holds one row of floats.
#pragma once

#include "imaging/raster.h"

namespace tessary::imaging {

// `src` resampled to width × height (both at least 1). An empty source gives an empty
// result of the same band count.
Raster resize_lanczos3(const Raster& src, int width, int height);

}  // namespace tessary::imaging
