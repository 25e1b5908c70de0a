// Subject diagnosis: how well each stored reference of a subject still holds up. Every
// reference, of any model version, is re-detected from its source file with the current
// engine and compared with the stored embedding (its self-match score), or given the
// reason it could not be examined. A raw source is read through its pipeline preview.
// Writes nothing; the writer is held only while the references are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/payload.h"

namespace tessary {
struct AppState;
}
namespace tessary::db {
class DbPool;
}

namespace tessary::processing {

struct EmbeddingDiagnosis {
  std::int64_t embedding_id = 0;
  std::optional<std::string> source_image_path;
  std::string status;  // missing_path, file_missing, error, no_face or matched
  std::optional<float> self_match_score;
  std::optional<double> redetect_quality;
  std::optional<std::string> error_message;
};

struct SubjectDiagnosis {
  std::int64_t subject_id = 0;
  std::int64_t embedding_count = 0;
  std::optional<float> avg_self_match;  // over the matched rows only
  std::vector<EmbeddingDiagnosis> rows;
};

// Scores are written as the shortest decimal of their 32-bit float; values that are not
// finite as null.
ipc::Json to_json(const EmbeddingDiagnosis& row);
ipc::Json to_json(const SubjectDiagnosis& diagnosis);

// Throws the database error of reading the references; every per-row problem is a status.
SubjectDiagnosis diagnose_subject(AppState& app, db::DbPool& pool, std::int64_t subject_id);

}  // namespace tessary::processing
