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
    // arena per thread the freed memory stays spread over dozens of arenas, and glibc's
    // sliding mmap threshold soon moves multi-megabyte buffers into those arenas too. Two
    // arenas and a fixed threshold (large buffers are mapped and unmapped on their own)
    // keep the resident size of a long ingest flat.
    mallopt(M_ARENA_MAX, kMallocArenas);
    mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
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

}  // namespace tessary::catalog
