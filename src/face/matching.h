// The face decision of a detection run: which subject a face most likely shows, how sure
// that is, and whether it is approved at once (`auto_approved`), queued for review (`auto`)
// or left `unmatched`; then the face's `face_detections` row and, while the references
// experiment is on, its `match_shadow_log` row.
//
//   ReferenceSet        the run's references, contiguous, each norm computed once
//   rank_candidates     best score per subject, highest first, equal scores by lower subject id
//   rank_faces          the same for several faces in one pass over the references
//   apply_jersey_boost  a read jersey number lifts matching subjects towards, never into, auto
//   decide_face         ranking, boost, decision bands, shadow values, reference guardrail
//   run_face_step       filters, decision and inserts for one face on the caller's connection
//
// Scores are the cosine of embedding.h, bit for bit: the ranking uses its `dot` and
// `cosine_from_parts` with the same norms, so the score stored is the one that decided.
// Thresholds are compared as 32-bit floats, `auto` before `match`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "face/embedding.h"
#include "face/local/pipeline.h"

namespace SQLite {
class Database;
}

namespace tessary::face {

inline constexpr std::string_view kMatchLogTarget = "tessary_desktop_lib::processing::detect";
inline constexpr float kJerseyBoost = 0.15f;
inline constexpr float kJerseyBoostHeadroom = 0.001f;

struct MatchCandidate {
  std::int64_t subject_id = 0;
  std::int64_t embedding_id = 0;  // the reference that gave the subject its best score
  float score = 0;
  bool operator==(const MatchCandidate&) const = default;
};

struct Reference {
  std::int64_t embedding_id = 0;
  std::int64_t subject_id = 0;
  std::vector<float> embedding;
};

// The references of one run in input order. Every reference occupies 512 contiguous
// floats; a reference of another length is kept (its subject is still a candidate) but
// scores 0 against every face.
class ReferenceSet {
 public:
  ReferenceSet() = default;
  explicit ReferenceSet(std::span<const Reference> refs);

  std::size_t size() const { return embedding_ids_.size(); }
  bool empty() const { return embedding_ids_.empty(); }

  std::span<const float> values(std::size_t i) const {
    return {values_.data() + i * kEmbeddingDims, kEmbeddingDims};
  }
  float norm(std::size_t i) const { return norms_[i]; }
  bool comparable(std::size_t i) const { return comparable_[i] != 0; }
  std::int64_t embedding_id(std::size_t i) const { return embedding_ids_[i]; }
  std::size_t slot(std::size_t i) const { return slots_[i]; }
  // Distinct subject ids, ascending; slot(i) indexes this list.
  const std::vector<std::int64_t>& subjects() const { return subjects_; }

 private:
  std::vector<float> values_;
  std::vector<float> norms_;
  std::vector<std::uint8_t> comparable_;
  std::vector<std::int64_t> embedding_ids_;
  std::vector<std::size_t> slots_;
  std::vector<std::int64_t> subjects_;
};

// Candidates of one face: one per subject, score descending, equal scores by subject id
// ascending. A face that is empty or not 512 long scores 0 against every reference.
std::vector<MatchCandidate> rank_candidates(std::span<const float> face, const ReferenceSet& refs);

// rank_candidates for each face, reading the references once.
std::vector<std::vector<MatchCandidate>> rank_faces(std::span<const std::vector<float>> faces,
                                                    const ReferenceSet& refs);

using JerseyMap = std::unordered_map<std::int64_t, std::string>;  // subject id → number text

// When the face has a non-empty number, the list is not empty, its first score is below
// `auto_threshold` and the map is not empty: every candidate whose subject's number equals
// the read one byte for byte gets min(score + 0.15, auto − 0.001); then the list is sorted
// again. Returns whether any candidate was boosted.
bool apply_jersey_boost(std::vector<MatchCandidate>& candidates,
                        const std::optional<std::string>& number, float auto_threshold,
                        const JerseyMap& jerseys);

struct MatchThresholds {
  float auto_approve = 0.45f;
  float match = 0.25f;
  float quality = 0;
  float focus = 0;
  float small_face = 0;  // minimum w × h as a fraction of the image; 0 keeps every size
};

// The value the face would have with the thresholds' plain bands: score ≥ auto gives
// "auto_approved", else below match "unmatched", else "auto".
std::string_view plain_band(float score, const MatchThresholds& t);
// "adaface_direct", "borderline" or "below_floor" for a match source.
std::string_view cascade_band(std::string_view match_source);

// The first candidate of one ranking with its plain band; no subject when the list is empty.
struct ShadowPick {
  std::optional<std::int64_t> subject_id;
  std::optional<float> score;
  std::optional<std::int64_t> embedding_id;
  std::string source = "unmatched";
  // The subject this aggregation picks: none when unmatched.
  std::optional<std::int64_t> pick() const {
    return source == "unmatched" ? std::nullopt : subject_id;
  }
};

struct ShadowValues {
  ShadowPick old_pick;  // headshot references only
  ShadowPick new_pick;  // all references, before any boost
  bool agree() const { return old_pick.pick() == new_pick.pick(); }
};

struct FaceDecision {
  std::optional<std::int64_t> subject_id;
  std::optional<float> confidence;
  std::string match_source = "unmatched";
  float top_similarity = 0;
  bool held_by_guardrail = false;
  std::optional<ShadowValues> shadow;  // with the references experiment on
  std::string_view cascade() const { return cascade_band(match_source); }
};

// What the run gives every face of a photo. `headshots` is set exactly when the references
// experiment is on: then `references` holds all references, alternates included, and
// `headshots` the others.
struct FaceStepInput {
  std::int64_t job_id = 0;
  std::int64_t photo_id = 0;
  MatchThresholds thresholds;
  const ReferenceSet* references = nullptr;
  const ReferenceSet* headshots = nullptr;
  const JerseyMap* jerseys = nullptr;
};

// Quality, then focus (a face without a focus value passes), then size.
bool passes_filters(const LocalFace& face, const MatchThresholds& t);

// Ranking, shadow values, boost, decision and guardrail (which logs the face it holds).
FaceDecision decide_face(std::span<const float> embedding, const std::optional<std::string>& jersey,
                         const FaceStepInput& in);

// Inserts the face's detection row (and its shadow row when the decision carries shadow
// values); returns the detection id. Throws Error for an embedding that is not 512 finite
// floats and SQLite::Exception for a failing statement.
std::int64_t store_face(SQLite::Database& conn, const FaceStepInput& in, const LocalFace& face,
                        const FaceDecision& decision);

struct FaceOutcome {
  std::int64_t detection_id = 0;
  FaceDecision decision;
};

// One face of the photo: nullopt when a filter drops it (no row), else its stored decision.
std::optional<FaceOutcome> run_face_step(SQLite::Database& conn, const FaceStepInput& in,
                                         const LocalFace& face);

}  // namespace tessary::face
