// Jersey re-reading: the jersey number read again from the headshot of every subject of one
// organization (or of all), and each number found stored in the subject's `jersey_number`.
//
// The headshot is the source file of the subject's earliest reference (by creation time,
// then id) that names a real file (an `alternate:` pseudo-path or an empty path does not),
// else its thumbnail; a raw source is read through its pipeline preview. The headshot must
// show a face (checked on the blocking pool) before `read_headshot_jersey` reads it. A
// number found is written even when it equals the stored one; a number is never cleared.
//
// Locks: the writer is held for the selection and for each update only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ipc/payload.h"

namespace tessary {
struct AppState;
}
namespace tessary::db {
class DbPool;
}

namespace tessary::processing {

inline constexpr std::string_view kReindexLogTarget =
    "tessary_desktop_lib::processing::reindex_ocr";

struct JerseyReindexSummary {
  std::int64_t total = 0;
  std::int64_t updated = 0;
  std::int64_t no_digits = 0;
  std::int64_t skipped_no_source = 0;
  std::int64_t errored = 0;
};

ipc::Json to_json(const JerseyReindexSummary& summary);

// Every subject of `organization_id`, or of every organization when none. Throws the
// selection's database error; every per-subject failure is a status.
JerseyReindexSummary reindex_jersey_numbers(AppState& app, db::DbPool& pool,
                                            std::optional<std::int64_t> organization_id);

}  // namespace tessary::processing
