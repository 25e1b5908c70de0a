// Triangle-filter (bilinear) resampling of 8-bit interleaved pixels, applied separably.
//
// When shrinking, the triangle widens with the scale factor so every source pixel
// contributes (no aliasing from skipped pixels); when enlarging it is plain bilinear
// interpolation. Edges repeat the outermost pixel. Integer weights give the same result on
// every machine.
//
// `TriangleResampler` takes the source a row at a time, top to bottom, and keeps only the
// few rows the filter still needs, so a decoder can feed it without the whole picture ever
// being in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessary::catalog {

// The weights of one axis: output i reads `count` source samples from start[i], with
// weights[i * count + t] (fixed point); unused taps weigh zero.
struct FilterTaps {
  int count = 0;
  std::vector<int> start;
  std::vector<uint16_t> weights;
};

class TriangleResampler {
 public:
  // Resamples a width × height image of 1 to 4 bands to out_width × out_height (all at
  // least 1) into `out` (out_width × out_height × bands bytes, rows packed), which must
  // outlive the resampler. Throws std::invalid_argument for empty sizes or other bands.
  TriangleResampler(int width, int height, int bands, int out_width, int out_height,
                    uint8_t* out);

  // Where the next source row may be written in place (width × bands bytes).
  uint8_t* slot();
  // Takes the next source row (the slot itself or any other buffer); the output rows it
  // completes are written at once.
  void add_row(const uint8_t* row);
  // Whether every output row has been written (all source rows were added).
  bool done() const { return next_out_ >= out_height_; }

 private:
  void flush_strip();

  int width_, height_, bands_, out_width_, out_height_;
  uint8_t* out_;
  FilterTaps v_, h_;
  std::size_t in_row_, out_row_;
  std::vector<uint8_t> ring_;           // the last v_.count source rows
  int rows_in_ = 0;                     // source rows added so far
  int next_out_ = 0;                    // next output row of the vertical pass
  int strip_first_ = 0;                 // output row of the strip's first row
  int strip_rows_ = 0;
  std::vector<uint8_t> turned_;         // the strip's rows, turned on their side
  std::vector<uint16_t> acc_;
  std::vector<const uint8_t*> rows_;
};

}  // namespace tessary::catalog
