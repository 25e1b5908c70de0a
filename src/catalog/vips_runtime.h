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

// Throws tessary::Error when libvips cannot start.
void ensure_vips();

// The message of the libvips failure just raised on this thread, on one line, and clears
// libvips' error buffer so the next failure does not repeat it.
std::string vips_error_text(const vips::VError& e);

}  // namespace tessary::catalog
