// libvips set-up for this process and its error texts.
//
// `ensure_vips()` starts libvips once (any thread may call it; later calls are free). The
// operation cache is off: the app reads many different files, and a cached load would
// hand back the old pixels of a file that changed on disk under the same name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <vips/vips8>

namespace tessary::catalog {

// libvips threads per image pipeline, and the malloc arenas of the process, set by
// `ensure_vips` (see there for why).
inline constexpr int kPipelineThreads = 2;
inline constexpr int kMallocArenas = 2;
inline constexpr int kMallocMmapThreshold = 32 * 1024 * 1024;
inline constexpr int kMallocTrimThreshold = 64 * 1024 * 1024;

// Throws tessary::Error when libvips cannot start.
void ensure_vips();

// Gives the memory that finished image work left in the malloc arenas back to the system;
// called when an ingest or a regeneration ends.
void release_image_memory();

// The message of the libvips failure just raised on this thread, on one line, and clears
// libvips' error buffer so the next failure does not repeat it.
std::string vips_error_text(const vips::VError& e);

// An 8-bit image over `pixels` (rows of width × bands bytes, allocated with g_malloc),
// which the image takes over and frees when it closes. The result is a memory image
// marked with `interpretation`: reading it back whole (copy_memory) costs nothing, where
// a relabelling copy() would make a lazy image that copy_memory has to copy again.
vips::VImage adopt_pixels(uint8_t* pixels, size_t size, int width, int height, int bands,
                          VipsInterpretation interpretation);

}  // namespace tessary::catalog
