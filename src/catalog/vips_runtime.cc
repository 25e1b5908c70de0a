#include "catalog/vips_runtime.h"

#include <malloc.h>
#include <vips/vips8>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "core/error.h"
#include "core/log.h"

namespace tessary::catalog {
namespace {

// libvips reports damaged tiles and similar through GLib warnings on stderr; they belong
// in the log next to the error that follows them.
void forward_vips_log(const gchar* /*domain*/, GLogLevelFlags level, const gchar* message,
                      gpointer /*data*/) {
  auto logger = log::target("tessary_desktop_lib::catalog::image");
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    logger->warn("libvips: {}", message);
  } else {
    logger->debug("libvips: {}", message);
  }
}

std::string one_line(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

void ensure_vips() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (VIPS_INIT("tessary") != 0) return;
    vips_cache_set_max(0);
    // Catalog work already spreads photos over worker threads of its own, one photo per
    // worker. Two libvips threads per pipeline keep a core busy while the other waits on
    // the file; libvips' default (one thread per core in every pipeline) only multiplies
    // the per-thread buffers: with six workers it tripled the peak memory of an ingest and
    // made it slower. An explicit VIPS_CONCURRENCY still wins.
    if (std::getenv("VIPS_CONCURRENCY") == nullptr) vips_concurrency_set(kPipelineThreads);
    // Image buffers are freed by whichever pipeline thread drops them last; with one malloc
    // arena per thread the freed memory stays spread over dozens of arenas. Two arenas keep
    // the resident size of a long ingest flat. The threshold is fixed above the largest
    // buffer the catalog makes (a preview's pixels, some 9 MB), so those come from the
    // arenas and are reused photo after photo: mapping each one afresh made the kernel
    // zero and map every page again, which cost a third of an ingest's time. The trim
    // threshold lets the arenas keep a few such buffers between photos;
    // `release_image_memory` hands the rest back when a run ends.
    mallopt(M_ARENA_MAX, kMallocArenas);
    mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kMallocTrimThreshold);
    // Embedded previews are decoded by content: keep loaders not meant for untrusted
    // input out of reach.
    vips_block_untrusted_set(TRUE);
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL),
                      forward_vips_log, nullptr);
    ok = true;
  });
  if (!ok) throw Error("image library failed to start");
}

std::string vips_error_text(const vips::VError& e) {
  char* buffered = vips_error_buffer_copy();  // returns the text and clears the buffer
  std::string text = buffered != nullptr ? buffered : "";
  g_free(buffered);
  std::string line = one_line(text);
  if (line.empty()) line = one_line(e.what());
  return line.empty() ? "unknown image library error" : line;
}

void release_image_memory() { malloc_trim(0); }

vips::VImage adopt_pixels(uint8_t* pixels, size_t size, int width, int height, int bands,
                          VipsInterpretation interpretation) {
  vips::VImage image =
      vips::VImage::new_from_memory_steal(pixels, size, width, height, bands, VIPS_FORMAT_UCHAR);
  // Nothing else holds the new image yet, so its header can be set in place.
  image.get_image()->Type = interpretation;
  return image;
}

}  // namespace tessary::catalog
