// The application's emblem drawn as pixels: a light ring around a light disc on the dark
// navy ground (#09294E) of the web UI's logo, every pixel opaque. The window icon is the
// 32 x 32 rendering (4,096 bytes of RGBA); the About panel shows the 128 x 128 one.
#pragma once

#include <cstdint>
#include <vector>

namespace tessary::shell {

// `size` x `size` pixels, row by row, 4 bytes (R, G, B, A) each.
std::vector<std::uint8_t> render_logo(int size);

}  // namespace tessary::shell
