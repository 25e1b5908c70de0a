// The detection run's second pass: after the last photo, faces that were attributed by
// jersey number alone (`match_source` 'ocr_only') are revisited where two or more such rows
// of one photo carry the same number. For each such group the shirt colour around the
// first box is sampled and the colour picker (face/color_choice.h) is asked which
// candidate's learned kit colour fits; when it names one, the group's other rows are
// deleted. Log target `tessary_desktop_lib::processing::detect`.
//
// The run calls it unless its team-colour switch is off. It blocks (decoding, database).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "face/color_choice.h"

namespace tessary {
struct AppState;
}
namespace tessary::db {
class DbPool;
}

namespace tessary::processing {

inline constexpr std::string_view kDetectLogTarget = "tessary_desktop_lib::processing::detect";

struct SecondPassSummary {
  std::size_t groups = 0;     // ambiguous groups found
  std::size_t collapsed = 0;  // groups whose other rows were deleted
};

// Runs the pass over job `job_id`: clusters loaded afresh (writer) for the categories of
// `categories` (the run's subject → category map), photos read through their pipeline
// previews. A failed decode or delete skips only its group, with a warning. Throws the
// database's error when the clusters or the groups cannot be read; the caller logs it and
// goes on.
SecondPassSummary run_second_pass(const AppState& app, db::DbPool& pool, std::int64_t job_id,
                                  const face::CategoryMap& categories);

// The picker's decision line for the log, with the jersey at (x, y) and the candidates
// (only the no-sample line lists them).
std::string pick_log_line(const face::ColorPick& pick, double x, double y,
                          std::span<const std::int64_t> candidates);

}  // namespace tessary::processing
