// The jersey number of a whole headshot: the reader's headshot profile (boxes centred in
// the middle half of the width), the most confident reading, one or two digits of it.
#pragma once

#include <optional>
#include <string>

#include "face/color_choice.h"

namespace tessary {
struct AppState;
}

namespace tessary::face {

// One or two ASCII digits (leading zeros kept), or nothing: no engine (logged), no jersey
// models, no reading, or a first reading with no or more than two digits. Throws the
// reader's error. The text-recognition helper is never used here.
std::optional<std::string> read_headshot_jersey(const AppState& app, const RgbImageView& image);

}  // namespace tessary::face
