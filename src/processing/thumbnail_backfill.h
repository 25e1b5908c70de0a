// The thumbnail back-fill: every subject without a thumbnail gets one made from the image
// of its newest reference (`face_embeddings`, largest created_at). Only the newest
// reference is tried: an older usable image does not stand in for a newest source that is
// null, blank, an alternate reference or of a kind the thumbnail maker does not take.
//
// The writer is held only for the selection; each thumbnail is decoded, encoded and
// recorded by make_subject_thumbnail with no lock held here. A subject that fails is
// counted (and logged) and the next one follows; thumbnails written before stay.
#pragma once

#include <cstdint>

#include "ipc/payload.h"

namespace tessary {
struct AppState;
}
namespace tessary::db {
class DbPool;
}

namespace tessary::processing {

struct ThumbnailBackfillSummary {
  std::int64_t scanned = 0;  // generated + skipped_no_source + errored
  std::int64_t generated = 0;
  std::int64_t skipped_no_source = 0;
  std::int64_t errored = 0;
};

// Throws the selection query's database error only.
ThumbnailBackfillSummary backfill_subject_thumbnails(const AppState& app, db::DbPool& pool);

ipc::Json to_json(const ThumbnailBackfillSummary& s);

}  // namespace tessary::processing
