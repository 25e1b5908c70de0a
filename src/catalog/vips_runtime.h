// libvips set-up for this process and its error texts.
//
// `ensure_vips()` starts libvips once (any thread may call it; later calls are free). The
// operation cache is off: the app reads many different files, and a cached load would
// hand back the old pixels of a file that changed on disk under the same name.
#pragma once

#include <string>

namespace vips {
class VError;
}

namespace tessary::catalog {

// libvips threads per image pipeline, and the malloc arenas of the process, set by
// `ensure_vips` (see there for why).
inline constexpr int kPipelineThreads = 2;
inline constexpr int kMallocArenas = 2;
inline constexpr int kMallocMmapThreshold = 256 * 1024;

// Throws tessary::Error when libvips cannot start.
void ensure_vips();

// The message of the libvips failure just raised on this thread, on one line, and clears
// libvips' error buffer so the next failure does not repeat it.
std::string vips_error_text(const vips::VError& e);

}  // namespace tessary::catalog
