// The review actions on a matched face: confirm, reject, reassign, and promote to an
// alternate reference of its subject.
//
// Each action keeps three records in step: the detection's review state in
// `face_detections`, the photo's credits in `photo_subjects` and the alternate references
// in `face_embeddings`. Its database part runs in one transaction while it holds the
// writer, so a failing statement leaves nothing of the action applied and no other writer
// sees a half-done action.
//
// Credits. An approved face credits its subject to the photo with source 'auto_approved'.
// A 'manual' credit of the same subject is never replaced: the photographer set it, and an
// automatic row in its place would be deleted by a later reject. An automatic credit goes
// only when no other approved face ('auto_approved', 'confirmed', 'reassigned') of the
// photo still shows its subject.
//
// Alternates. A promoted face is stored with the path "alternate:detection_id=<id>"; a
// subject holds at most face::REFERENCE_CAP of them. Rejecting or reassigning the face
// removes its alternate from whichever subject holds it.
//
// Confirm also stores a kit-colour sample of the shirt below the face (never failing the
// action); confirm and reassign then rewrite the photo's metadata through the jobs
// subsystem, with no lock held. Log target `tessary_desktop_lib::processing::detect`.
// Every action blocks (database, image decoding, ExifTool).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

namespace tessary {
struct AppState;
}
namespace tessary::db {
class DbPool;
}

namespace tessary::processing {

inline constexpr std::string_view kAlternatePathPrefix = "alternate:detection_id=";

// "alternate:detection_id=<id>", the path of the alternate made from detection `id`.
std::string alternate_path(std::int64_t detection_id);

// What the actions read of a detection first.
struct DetectionRef {
  std::int64_t photo_id = 0;
  std::optional<std::int64_t> subject_id;
  std::vector<std::uint8_t> embedding;  // read only when asked for
};

// The detection's row on a connection the caller holds. Throws Error "detection {} not
// found" when it is missing or cannot be read; a database error behind that is logged.
DetectionRef read_detection(SQLite::Database& conn, std::int64_t detection_id,
                            bool with_embedding = false);

// The id of the subject's alternate made from this detection; a failing look-up is logged
// and counts as none.
std::optional<std::int64_t> find_alternate(SQLite::Database& conn, std::int64_t subject_id,
                                           std::int64_t detection_id);

// Accepts the subject proposed for the face. Throws Error "detection {} not found" or
// "detection has no candidate match" (nothing written), or the database's error text.
void confirm_face(db::DbPool& pool, AppState& app, std::int64_t detection_id);

// Refuses the proposal; the proposed subject stays on the detection. Throws Error
// "detection {} not found" or the database's error text.
void reject_face(db::DbPool& pool, std::int64_t detection_id);

// Gives the face to `subject_id`. Throws Error "detection {} not found" or the database's
// error text (a subject id that names no subject gives the foreign-key error).
void reassign_face(db::DbPool& pool, AppState& app, std::int64_t detection_id,
                   std::int64_t subject_id);

// Stores the face's embedding as an alternate reference of its subject under the engine's
// model version and returns the row id; a face already promoted returns its existing row.
// At the cap, `auto_evict` removes the subject's weakest alternate first (lowest
// quality_score, unscored after scored, then oldest, then lowest id); a refusal by the
// reference gate then restores it. Throws Error "detection {} not found",
// "detection {} has no matched subject", "AT_REFERENCE_CAP", the gate's reason or error,
// or the database's error text.
std::int64_t promote_face_as_reference(db::DbPool& pool, const AppState& app,
                                       std::int64_t detection_id, bool auto_evict);

}  // namespace tessary::processing
