// The colour-region model: an optional network of the recognition engine that reads the kit
// colour of a torso crop, used by the detection run instead of the dominant-colour statistic
// when the engine holds it.
//
// Contract (first input, first output): the input is (1, 3, 192, 192) float32 planes R, G, B
// of the crop resized to 192 × 192 (aspect ratio not kept, triangle filter), each value
// (byte / 255 − mean) / std with the ImageNet statistics; the output holds at least seven
// numbers, of which positions 4, 5 and 6 are the kit's red, green and blue as fractions.
//
// It never fails its caller: every problem is one warning under the target below and no
// colour, and the caller measures the crop with `dominant_non_skin_color` instead.
#pragma once

#include <optional>
#include <string_view>

#include "face/color_choice.h"

namespace tessary::face {

struct LocalEngine;

inline constexpr std::string_view kColorRegionLogTarget =
    "tessary_desktop_lib::face::color_region_model";
inline constexpr int kColorRegionSide = 192;
// Crops narrower or lower than this give no colour without a run.
inline constexpr std::uint32_t kColorRegionMinSide = 8;

// The kit colour the engine's colour-region model reads from `crop`, or none (no model in
// the engine, a crop under 8 pixels on a side, or a failure, which is logged). Holds the
// session's lock from the resize to the result, so concurrent callers take turns.
std::optional<Rgb> region_model_color(const LocalEngine& engine, const RgbImageView& crop);

}  // namespace tessary::face
