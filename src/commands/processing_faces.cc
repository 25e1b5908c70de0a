/*
 * Binds four review actions on a single face detection. Each body decodes the detectionId, plus a
 * subjectId or the autoEvict flag where needed, and calls the matching processing:: action with
 * the pool; confirm, reassign and promote also get the app context, reject does not. Three answer
 * JSON null; promote answers what its action returns.
 */
#include "commands/processing_faces.h"

#include <cstdint>

#include "db/pool.h"
#include "processing/review_actions.h"

namespace tessary {
namespace {

ipc::Json processing_confirm_face(const Call& c) {
  db::DbPool& pool = c.db();
  const auto detection_id = c.args.get<std::int64_t>("detectionId");
  processing::confirm_face(pool, c.app, detection_id);
  return nullptr;
}

ipc::Json processing_reject_face(const Call& c) {
  db::DbPool& pool = c.db();
  const auto detection_id = c.args.get<std::int64_t>("detectionId");
  processing::reject_face(pool, detection_id);
  return nullptr;
}

ipc::Json processing_reassign_face(const Call& c) {
  db::DbPool& pool = c.db();
  const auto detection_id = c.args.get<std::int64_t>("detectionId");
  const auto subject_id = c.args.get<std::int64_t>("subjectId");
  processing::reassign_face(pool, c.app, detection_id, subject_id);
  return nullptr;
}

ipc::Json processing_promote_face_as_reference(const Call& c) {
  db::DbPool& pool = c.db();
  const auto detection_id = c.args.get<std::int64_t>("detectionId");
  const auto auto_evict = c.args.get<bool>("autoEvict");
  // The value returned by promote_face_as_reference is passed straight back as the answer, with no
  // to_json step.
  return processing::promote_face_as_reference(pool, c.app, detection_id, auto_evict);
}

}  // namespace

void register_processing_face_commands(CommandTable& table) {
  table.add("processing_confirm_face", processing_confirm_face);
  table.add("processing_reject_face", processing_reject_face);
  table.add("processing_reassign_face", processing_reassign_face);
  table.add("processing_promote_face_as_reference", processing_promote_face_as_reference);
}

}  // namespace tessary
