// Detection inspection: which subjects one stored face is closest to. The face's embedding
// is compared with every reference in `face_embeddings`, whatever its model version,
// organization or kind (the detection row does not record which model embedded it, so
// there is nothing to filter on), and the best score of each subject is kept. Scores are
// the cosine of face/embedding.h; equal best scores list by subject id, and within one
// subject the reference read first keeps a tie. A diagnostic: nothing is written.
//
// The writer is taken three times (the detection, all references, the names of the
// returned subjects) and released in between; scoring runs without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/payload.h"

namespace tessary::db {
class DbPool;
}

namespace tessary::jobs {

inline constexpr std::size_t kDefaultInspectionTopK = 10;
inline constexpr std::string_view kDeletedSubjectName = "(deleted)";
inline constexpr std::string_view kDeletedSubjectExternalId = "—";

struct InspectionCandidate {
  std::int64_t rank = 0;  // from 1
  std::int64_t subject_id = 0;
  std::string subject_external_id;
  std::string subject_display_name;
  std::int64_t embedding_id = 0;  // the subject's reference that scored best
  float score = 0;
  bool is_staff = false;
  bool is_original_match = false;
};

struct DetectionInspection {
  std::int64_t detection_id = 0;
  std::optional<std::int64_t> original_match_subject_id;
  std::optional<double> original_match_score;
  std::vector<InspectionCandidate> candidates;  // best first, at most top_k
};

// Throws "Query returned no rows" for an unknown detection, the blob decoder's message for
// a detection embedding that is not 512 floats, "embedding {} for subject {} is corrupt:
// {}" for the first reference that does not decode, and the database's errors. A
// candidate whose subject cannot be read is listed as "(deleted)", "—", not staff.
DetectionInspection inspect_detection(db::DbPool& pool, std::int64_t detection_id,
                                      std::size_t top_k);

ipc::Json to_json(const InspectionCandidate& c);
ipc::Json to_json(const DetectionInspection& d);

}  // namespace tessary::jobs
