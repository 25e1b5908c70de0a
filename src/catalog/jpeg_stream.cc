#include "catalog/jpeg_stream.h"

#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "catalog/image_pipeline.h"
#include "catalog/triangle_resample.h"
#include "catalog/vips_runtime.h"
#include "core/error.h"

namespace tessary::catalog {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// A file that ends early is an error, not a picture padded with grey; other warnings
// (stray bytes between markers) are let through, as libvips does.
void on_message(j_common_ptr cinfo, int level) {
  if (level == -1 && cinfo->err->msg_code == JWRN_JPEG_EOF) fail(cinfo);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct Decode {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  std::FILE* file = nullptr;
  int shrink = 1;
  uint32_t out_width = 0, out_height = 0;
  // Set by the header step.
  int bands = 0;
  int width = 0, height = 0;
};

// The libjpeg calls, kept free of C++ objects: a failure jumps back to the setjmp of the
// function it happens in, which returns false with err.message set.
bool read_header(Decode& d) {
  if (setjmp(d.err.jump)) return false;
  jpeg_stdio_src(&d.cinfo, d.file);
  jpeg_read_header(&d.cinfo, TRUE);
  // The caller checked the size from the header; a file replaced since is checked again.
  if (static_cast<uint64_t>(d.cinfo.image_width) * d.cinfo.image_height > kMaxDecodePixels) {
    std::snprintf(d.err.message, sizeof d.err.message, "image is %ux%u pixels, more than allowed",
                  d.cinfo.image_width, d.cinfo.image_height);
    return false;
  }
  d.cinfo.scale_num = 1;
  d.cinfo.scale_denom = static_cast<unsigned>(d.shrink);
  switch (d.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE: d.cinfo.out_color_space = JCS_GRAYSCALE; break;
    case JCS_YCbCr:
    case JCS_RGB: d.cinfo.out_color_space = JCS_RGB; break;
    default: d.bands = 0; return true;  // CMYK, YCCK: not this road
  }
  jpeg_calc_output_dimensions(&d.cinfo);
  d.width = static_cast<int>(d.cinfo.output_width);
  d.height = static_cast<int>(d.cinfo.output_height);
  d.bands = d.cinfo.output_components;
  // When the rows shrink further on the way, the fast integer DCT and plain chroma
  // replication are as good as the exact ones and cost less.
  if (static_cast<double>(d.width) >= 1.5 * d.out_width &&
      static_cast<double>(d.height) >= 1.5 * d.out_height) {
    d.cinfo.dct_method = JDCT_IFAST;
    d.cinfo.do_fancy_upsampling = FALSE;
  }
  return true;
}

// Bands of decoded rows on their way from the decoder to the resampler, which runs on a
// thread of its own: a large photo's decode and resampling then overlap.
class RowHandoff {
 public:
  static constexpr int kRows = 16;
  static constexpr int kBands = 4;

  RowHandoff(TriangleResampler& resampler, size_t row_bytes)
      : resampler_(resampler), row_bytes_(row_bytes) {
    for (auto& band : bands_) band.resize(row_bytes * kRows);
    for (int i = 0; i < kBands; ++i) free_.push_back(i);
    thread_ = std::thread([this] { consume(); });
  }
  ~RowHandoff() {
    if (!thread_.joinable()) return;
    close();
    thread_.join();
  }

  // A free band to decode into (rows kRows apart by row_bytes); waits for one.
  int take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty() || failed_; });
    if (failed_) return -1;
    const int band = free_.front();
    free_.pop_front();
    return band;
  }
  uint8_t* rows(int band) { return bands_[static_cast<size_t>(band)].data(); }
  void give(int band, int count) {
    {
      std::lock_guard lock(mu_);
      full_.push_back({band, count});
    }
    cv_.notify_all();
  }
  // Stops the resampler's thread once the bands given so far are done; rethrows its error.
  void finish() {
    if (!thread_.joinable()) return;
    close();
    thread_.join();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  void consume() {
    for (;;) {
      std::pair<int, int> item;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !full_.empty() || closed_; });
        if (full_.empty()) return;
        item = full_.front();
        full_.pop_front();
      }
      try {
        const uint8_t* base = rows(item.first);
        for (int r = 0; r < item.second; ++r) resampler_.add_row(base + r * row_bytes_);
      } catch (...) {
        std::lock_guard lock(mu_);
        error_ = std::current_exception();
        failed_ = true;
        cv_.notify_all();
        return;
      }
      {
        std::lock_guard lock(mu_);
        free_.push_back(item.first);
      }
      cv_.notify_all();
    }
  }

  TriangleResampler& resampler_;
  size_t row_bytes_;
  std::vector<uint8_t> bands_[kBands];
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> free_;
  std::deque<std::pair<int, int>> full_;
  bool closed_ = false;
  bool failed_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

bool read_rows(Decode& d, TriangleResampler& resampler) {
  if (setjmp(d.err.jump)) return false;
  jpeg_start_decompress(&d.cinfo);
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    JSAMPROW row = resampler.slot();
    if (jpeg_read_scanlines(&d.cinfo, &row, 1) != 1) return false;
    resampler.add_row(row);
  }
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

bool read_rows_handed_off(Decode& d, RowHandoff& handoff, size_t row_bytes) {
  if (setjmp(d.err.jump)) return false;
  jpeg_start_decompress(&d.cinfo);
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    const int band = handoff.take();
    if (band < 0) return true;  // the resampler failed; finish() reports it
    int count = 0;
    while (count < RowHandoff::kRows && d.cinfo.output_scanline < d.cinfo.output_height) {
      JSAMPROW row = handoff.rows(band) + static_cast<size_t>(count) * row_bytes;
      if (jpeg_read_scanlines(&d.cinfo, &row, 1) != 1) return false;
      ++count;
    }
    handoff.give(band, count);
  }
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

// Below this many decoded pixels a second thread costs more than it saves.
constexpr uint64_t kHandoffPixels = 1'000'000;

// The encoder's output goes into a string that starts at `first` bytes and doubles as
// needed.
struct StringDestination {
  jpeg_destination_mgr pub;
  std::string* out;
  size_t first;
};

void dest_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDestination*>(cinfo->dest);
  d->out->resize(std::max<size_t>(d->first, 1024));
  d->pub.next_output_byte = reinterpret_cast<JOCTET*>(d->out->data());
  d->pub.free_in_buffer = d->out->size();
}

boolean dest_grow(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDestination*>(cinfo->dest);
  // libjpeg calls this with the whole buffer used, whatever free_in_buffer says.
  const size_t used = d->out->size();
  d->out->resize(used * 2);
  d->pub.next_output_byte = reinterpret_cast<JOCTET*>(d->out->data() + used);
  d->pub.free_in_buffer = d->out->size() - used;
  return TRUE;
}

void dest_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDestination*>(cinfo->dest);
  d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

struct Encode {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  StringDestination dest;
};

bool run_encode(Encode& e, const uint8_t* pixels, int width, int height, int bands, size_t stride,
                int quality, ChromaSampling chroma) {
  if (setjmp(e.err.jump)) return false;
  e.cinfo.dest = &e.dest.pub;
  e.cinfo.image_width = static_cast<JDIMENSION>(width);
  e.cinfo.image_height = static_cast<JDIMENSION>(height);
  e.cinfo.input_components = bands;
  e.cinfo.in_color_space = bands == 1 ? JCS_GRAYSCALE : (bands == 4 ? JCS_EXT_RGBX : JCS_RGB);
  jpeg_set_defaults(&e.cinfo);
  jpeg_set_quality(&e.cinfo, quality, TRUE);
  if (bands != 1 && (quality >= 90 || chroma == ChromaSampling::kFull)) {
    for (int c = 0; c < 3; ++c) {
      e.cinfo.comp_info[c].h_samp_factor = 1;
      e.cinfo.comp_info[c].v_samp_factor = 1;
    }
  }
  jpeg_start_compress(&e.cinfo, TRUE);
  while (e.cinfo.next_scanline < e.cinfo.image_height) {
    auto* row = const_cast<JSAMPROW>(pixels + e.cinfo.next_scanline * stride);
    jpeg_write_scanlines(&e.cinfo, &row, 1);
  }
  jpeg_finish_compress(&e.cinfo);
  return true;
}

}  // namespace

std::string encode_jpeg_pixels(const uint8_t* pixels, int width, int height, int bands,
                               size_t stride, int quality, ChromaSampling chroma,
                               size_t first_buffer) {
  if (bands != 1 && bands != 3 && bands != 4) {
    throw Error("jpeg: only grey, RGB or RGBA pixels can be encoded");
  }
  std::string out;
  auto e = std::make_unique<Encode>();
  e->cinfo.err = jpeg_std_error(&e->err.pub);
  e->err.pub.error_exit = fail;
  e->err.message[0] = '\0';
  jpeg_create_compress(&e->cinfo);
  std::unique_ptr<jpeg_compress_struct, void (*)(jpeg_compress_struct*)> guard(
      &e->cinfo, jpeg_destroy_compress);
  e->dest.pub.init_destination = dest_init;
  e->dest.pub.empty_output_buffer = dest_grow;
  e->dest.pub.term_destination = dest_term;
  e->dest.out = &out;
  e->dest.first = first_buffer;
  if (!run_encode(*e, pixels, width, height, bands, stride, std::clamp(quality, 1, 100), chroma)) {
    throw Error(e->err.message);
  }
  return out;
}

std::optional<vips::VImage> decode_jpeg_scaled(const std::string& path, int shrink,
                                               uint32_t out_width, uint32_t out_height) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw Error(std::strerror(errno));
  auto d = std::make_unique<Decode>();
  d->cinfo.err = jpeg_std_error(&d->err.pub);
  d->err.pub.error_exit = fail;
  d->err.pub.emit_message = on_message;
  jpeg_create_decompress(&d->cinfo);
  std::unique_ptr<jpeg_decompress_struct, void (*)(jpeg_decompress_struct*)> guard(
      &d->cinfo, jpeg_destroy_decompress);
  d->file = file.get();
  d->shrink = shrink;
  d->out_width = out_width;
  d->out_height = out_height;
  if (!read_header(*d)) throw Error(d->err.message);
  if (d->bands == 0) return std::nullopt;

  const size_t size = static_cast<size_t>(out_width) * out_height * static_cast<size_t>(d->bands);
  std::unique_ptr<uint8_t, void (*)(void*)> pixels(static_cast<uint8_t*>(g_malloc(size)), g_free);
  TriangleResampler resampler(d->width, d->height, d->bands, static_cast<int>(out_width),
                              static_cast<int>(out_height), pixels.get());
  d->err.message[0] = '\0';
  bool ok;
  if (static_cast<uint64_t>(d->width) * static_cast<uint64_t>(d->height) >= kHandoffPixels) {
    const size_t row_bytes = static_cast<size_t>(d->width) * static_cast<size_t>(d->bands);
    RowHandoff handoff(resampler, row_bytes);
    ok = read_rows_handed_off(*d, handoff, row_bytes);
    handoff.finish();
  } else {
    ok = read_rows(*d, resampler);
  }
  if (!ok) throw Error(d->err.message[0] ? d->err.message : "the decoder gave no more rows");
  return adopt_pixels(pixels.release(), size, static_cast<int>(out_width),
                      static_cast<int>(out_height), d->bands,
                      d->bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
}

}  // namespace tessary::catalog
