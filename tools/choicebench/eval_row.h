// The labelled records of an eval file and their reader.
//
// One line holds one `EvalRow`, as a JSON object or as an array of its field values in
// declaration order. Every field is required, unknown keys are ignored and a repeated field
// is refused. Messages name what was expected ("struct EvalRow", "i64", …) and end with the
// position "at line L column C", counted from 1 within the parsed text; they follow the
// wording of the serde family of JSON readers, which users of this tool know.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "face/color_choice.h"

namespace choicebench {

struct EvalCandidate {
  std::int64_t sid = 0;
  std::int64_t category_id = 0;
  std::vector<tessary::face::KitCluster> clusters;
};

struct EvalRow {
  std::string row_id;
  std::string image_path;
  std::array<double, 4> bbox_norm{};  // x, y, w, h as fractions of the image
  std::int64_t ground_truth_sid = 0;
  std::vector<EvalCandidate> candidates;
};

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses `text` as exactly one EvalRow (JSON white space may surround it); throws ParseError.
EvalRow parse_eval_row(std::string_view text);

}  // namespace choicebench
