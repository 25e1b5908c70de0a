// Enrolment from a folder: more reference faces for one existing subject, taken from every
// photo in a folder (or its whole tree).
//
// Each photo's best face is embedded with the current recogniser, offered to the reference
// gate (face/embedding.h) and, when the gate accepts it, stored as a plain reference whose
// source is the photo's path. A raw photo is read through its pipeline preview, the
// rendition the detection run uses. The first photo stored for a subject without a
// thumbnail becomes its thumbnail. Each photo ends with a status and an `enroll-progress`
// event; only a failing database step (or a blob that cannot be encoded) ends the command,
// keeping the references stored before it.
//
// Locks: the writer is held once per accepted photo for the gate and the insert together
// (so a reference another writer stores meanwhile is seen by the gate), then once for the
// thumbnail query; never while an image is decoded or a model runs.
#pragma once

#include <cstdint>
#include <string>

#include "ipc/payload.h"

namespace tessary {
struct AppState;
}
namespace tessary::db {
class DbPool;
}

namespace tessary::processing {

struct FolderEnrollSummary {
  std::int64_t subject_id = 0;
  std::int64_t files_scanned = 0;
  std::int64_t embeddings_added = 0;
  std::int64_t no_face = 0;
  std::int64_t errored = 0;
  std::int64_t gated = 0;
};

ipc::Json to_json(const FolderEnrollSummary& summary);

// Throws the text of a failing database step or blob encoding; nothing else stops the run.
FolderEnrollSummary enroll_subject_from_folder(AppState& app, db::DbPool& pool,
                                               std::int64_t subject_id, const std::string& folder,
                                               bool recursive);

}  // namespace tessary::processing
