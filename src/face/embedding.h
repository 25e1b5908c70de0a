// Reference face embeddings: the stored blob format, the one cosine similarity every
// comparison uses, per-subject prototypes and the gate that decides whether a face may
// become another reference of a subject.
//
// Blob: exactly 2048 bytes, the 512 values as IEEE 754 single-precision floats in
// little-endian byte order, value 0 first. Both directions refuse a value that is not
// finite: NaN or infinity would poison every similarity computed against the vector.
//
// Similarity: Σ(a·b) / max(sqrt(Σa²) · sqrt(Σb²), 1e-12) in single precision, with every sum
// taken in the fixed lane order of `dot` (sixteen running lanes over the index modulo 16,
// folded pairwise), so the same inputs give the same bits on every machine. This file is
// compiled without floating-point contraction for the same reason. The ranking of
// matching.h reuses `dot` and `cosine_from_parts`, so a stored or shown score is exactly
// the score that decided.
//
// References in `face_embeddings` are comparable only within one model_version; a row whose
// source_image_path starts with "alternate:" is an alternate (a promoted detection), and a
// subject holds at most REFERENCE_CAP of those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace SQLite {
class Database;
}

namespace tessary::face {

inline constexpr std::size_t kEmbeddingDims = 512;
inline constexpr std::size_t kEmbeddingBlobBytes = kEmbeddingDims * 4;
inline constexpr float kNormFloor = 1e-12f;

// Alternates a subject may hold; headshot references are not counted.
inline constexpr std::int64_t REFERENCE_CAP = 3;
// The whole message of the error promotion returns at the cap: a code, not a sentence.
inline constexpr std::string_view AT_REFERENCE_CAP = "AT_REFERENCE_CAP";

// The gate's limits: near-duplicate at or above, implausible below.
inline constexpr float kNearDuplicateSimilarity = 0.95f;
inline constexpr float kMinimumReferenceSimilarity = 0.45f;

// Throws Error "embedding has {} dims, expected {}" or "embedding has a non-finite value at
// index {}".
std::vector<std::uint8_t> embedding_to_blob(std::span<const float> embedding);

// Throws Error "embedding BLOB is {} bytes, expected {}" or "embedding has a non-finite
// value at index {}".
std::vector<float> embedding_from_blob(std::span<const std::uint8_t> blob);

// "embedding {} for subject {} is corrupt: {}", for readers that load references.
Error embedding_corrupt_error(std::int64_t embedding_id, std::int64_t subject_id,
                              const std::exception& decoding_error);

// Σ a[i]·b[i] over equal-length spans in the fixed lane order described above.
float dot(std::span<const float> a, std::span<const float> b);

// dot / max(norm_a · norm_b, 1e-12), where the norms are sqrt(dot(v, v)). A result that
// is not a number (only reachable by overflow of finite values) counts as 0.
float cosine_from_parts(float dot_ab, float norm_a, float norm_b);

// The similarity of two vectors; 0 when their lengths differ or either is empty.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

struct PrototypeEntry {
  std::int64_t embedding_id = 0;
  std::int64_t subject_id = 0;
  std::vector<float> embedding;
};

struct SubjectPrototype {
  std::int64_t representative_id = 0;  // the entry closest to the prototype
  std::int64_t subject_id = 0;
  std::vector<float> prototype;  // normalised sum of the subject's normalised entries
};

// One prototype per distinct subject. Entries whose length differs from the first entry's
// take no part in the sums and count as similarity 0 for the representative; of equal
// best entries the first wins. The output is ordered by subject id.
std::vector<SubjectPrototype> subject_prototypes(std::span<const PrototypeEntry> entries);

// Whether `candidate_blob` may be added to the references of `subject_id` under
// `model_version`: nullopt when accepted, else the reason shown to the user. Reads through
// `conn` (inside the caller's transaction when it holds one). Throws Error when the
// reference query fails or the candidate does not decode.
std::optional<std::string> check_reference_candidate(SQLite::Database& conn,
                                                     std::int64_t subject_id,
                                                     std::string_view model_version,
                                                     std::span<const std::uint8_t> candidate_blob);

}  // namespace tessary::face
