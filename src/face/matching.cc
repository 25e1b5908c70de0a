/*
 * Scores face embeddings by cosine similarity against the references of one run, keeping each
 * subject's best score, then decides a subject and band for the face and stores it. ReferenceSet
 * packs the references contiguously with precomputed norms and a slot per distinct subject.
 * rank_spans fills one SlotBest per face and turns it into a ranked candidate list. decide_face
 * ranks, computes shadow picks, applies the jersey boost, picks a band and may hold an
 * auto-approval back using headshot references only. run_face_step filters, decides and then calls
 * store_face, which inserts the detection row and, when shadow values exist, a shadow row that
 * references it.
 */
#include "face/matching.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "core/log.h"

namespace tessary::face {

// The build fails if the two embedding-size constants ever differ.
static_assert(kEmbeddingDims == kEmbeddingLength);

namespace {

// Marks a slot that no reference reached; any real score, including the 0 of a non-comparable
// pair, beats it.
constexpr float kNoScore = -std::numeric_limits<float>::infinity();

// Score descending; equal scores by subject id ascending, so the decided subject never
// depends on the order the references were loaded in. Scores are never NaN.
bool ranks_before(const MatchCandidate& a, const MatchCandidate& b) {
  // Example: (subject 9, 0.5) ranks before (subject 3, 0.4); with both at 0.5, subject 3 comes
  // first.
  if (a.score != b.score) return a.score > b.score;
  return a.subject_id < b.subject_id;
}

bool comparable_face(std::span<const float> face) {
  return face.size() == kEmbeddingDims;
}

// Best score per subject slot, the later reference replacing only when strictly higher.
struct SlotBest {
  std::vector<float> score;
  std::vector<std::int64_t> embedding_id;
  explicit SlotBest(std::size_t n) : score(n, kNoScore), embedding_id(n, 0) {}
  // Strictly greater means the first reference to reach a subject's best score keeps its embedding
  // id on ties.
  void offer(std::size_t slot, float s, std::int64_t id) {
    if (s > score[slot]) {
      score[slot] = s;
      embedding_id[slot] = id;
    }
  }
  std::vector<MatchCandidate> candidates(const std::vector<std::int64_t>& subjects) const {
    std::vector<MatchCandidate> out;
    out.reserve(subjects.size());
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      // Slots never offered stay out of the list.
      if (score[i] != kNoScore) out.push_back({subjects[i], embedding_id[i], score[i]});
    }
    std::sort(out.begin(), out.end(), ranks_before);
    return out;
  }
};

ShadowPick first_pick(const std::vector<MatchCandidate>& ranked, const MatchThresholds& t) {
  ShadowPick p;
  // An empty ranking leaves the default pick: no subject, no score and source "unmatched".
  if (ranked.empty()) return p;
  p.subject_id = ranked.front().subject_id;
  p.score = ranked.front().score;
  p.embedding_id = ranked.front().embedding_id;
  p.source = std::string(plain_band(ranked.front().score, t));
  return p;
}

template <class T>
void bind_optional(SQLite::Statement& q, int index, const std::optional<T>& v) {
  if (v) {
    if constexpr (std::is_same_v<T, float>) {
      // SQLite binds floats as double; other types bind directly, and an empty optional binds
      // NULL.
      q.bind(index, static_cast<double>(*v));
    } else {
      q.bind(index, *v);
    }
  } else {
    q.bind(index);
  }
}

}  // namespace

ReferenceSet::ReferenceSet(std::span<const Reference> refs) {
  // The map removes duplicate subject ids and orders them; subjects {7, 3, 7} give subjects_ [3,
  // 7], with 3 in slot 0 and 7 in slot 1.
  std::map<std::int64_t, std::size_t> slot_of;
  for (const auto& r : refs) slot_of.emplace(r.subject_id, 0);
  for (auto& [subject, slot] : slot_of) {
    slot = subjects_.size();
    subjects_.push_back(subject);
  }
  // Zero-filled, so a reference of the wrong length keeps a block of zeros, a norm of 0 and a
  // comparable flag of 0.
  values_.assign(refs.size() * kEmbeddingDims, 0.0f);
  norms_.reserve(refs.size());
  comparable_.reserve(refs.size());
  embedding_ids_.reserve(refs.size());
  slots_.reserve(refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const auto& r = refs[i];
    const bool ok = r.embedding.size() == kEmbeddingDims;
    if (ok) std::copy(r.embedding.begin(), r.embedding.end(), values_.begin() + i * kEmbeddingDims);
    const auto v = values(i);
    // Each norm is computed once here and reused for every face.
    norms_.push_back(std::sqrt(dot(v, v)));
    comparable_.push_back(ok ? 1 : 0);
    embedding_ids_.push_back(r.embedding_id);
    slots_.push_back(slot_of.at(r.subject_id));
  }
}

namespace {

std::vector<std::vector<MatchCandidate>> rank_spans(std::span<const std::span<const float>> faces,
                                                    const ReferenceSet& refs) {
  std::vector<float> face_norms;
  face_norms.reserve(faces.size());
  for (const auto& f : faces) face_norms.push_back(std::sqrt(dot(f, f)));
  // One SlotBest per face, each with one slot per distinct subject.
  std::vector<SlotBest> best(faces.size(), SlotBest(refs.subjects().size()));

  // References outside, faces inside: each reference is read from memory once and stays
  // in the first-level cache while every face is scored against it.
  for (std::size_t r = 0; r < refs.size(); ++r) {
    const auto values = refs.values(r);
    for (std::size_t f = 0; f < faces.size(); ++f) {
      float s = 0.0f;
      // A pair that cannot be compared still offers a score of 0, so the subject remains a
      // candidate.
      if (refs.comparable(r) && comparable_face(faces[f])) {
        s = cosine_from_parts(dot(faces[f], values), face_norms[f], refs.norm(r));
      }
      best[f].offer(refs.slot(r), s, refs.embedding_id(r));
    }
  }

  std::vector<std::vector<MatchCandidate>> out;
  out.reserve(faces.size());
  for (const auto& b : best) out.push_back(b.candidates(refs.subjects()));
  return out;
}

}  // namespace

std::vector<MatchCandidate> rank_candidates(std::span<const float> face, const ReferenceSet& refs) {
  // The single face is wrapped as a one-element span, so front() always exists.
  return std::move(rank_spans({&face, 1}, refs).front());
}

std::vector<std::vector<MatchCandidate>> rank_faces(std::span<const std::vector<float>> faces,
                                                    const ReferenceSet& refs) {
  // The vectors are viewed as spans so both entry points share rank_spans.
  const std::vector<std::span<const float>> views(faces.begin(), faces.end());
  return rank_spans(views, refs);
}

bool apply_jersey_boost(std::vector<MatchCandidate>& candidates,
                        const std::optional<std::string>& number, float auto_threshold,
                        const JerseyMap& jerseys) {
  if (!number || number->empty() || candidates.empty() || jerseys.empty()) return false;
  // The boost applies only while the leading score is below auto; a list that already reaches auto
  // is left as it is.
  if (!(candidates.front().score < auto_threshold)) return false;
  const float cap = auto_threshold - kJerseyBoostHeadroom;
  bool boosted = false;
  for (auto& c : candidates) {
    const auto it = jerseys.find(c.subject_id);
    if (it == jerseys.end() || it->second != *number) continue;
    // With auto 0.45 the cap is 0.449: 0.40 becomes 0.449 rather than 0.55, and 0.20 becomes 0.35,
    // so a boost never reaches auto_approved.
    c.score = std::min(c.score + kJerseyBoost, cap);
    boosted = true;
  }
  if (boosted && candidates.size() > 1) {
    // A boosted candidate may overtake others, so the order is rebuilt.
    std::sort(candidates.begin(), candidates.end(), ranks_before);
  }
  return boosted;
}

std::string_view plain_band(float score, const MatchThresholds& t) {
  // Auto is tested first; with 0.45 and 0.25, 0.5 gives "auto_approved", 0.3 "auto" and 0.2
  // "unmatched".
  if (score >= t.auto_approve) return "auto_approved";
  if (score < t.match) return "unmatched";
  return "auto";
}

std::string_view cascade_band(std::string_view match_source) {
  if (match_source == "auto_approved") return "adaface_direct";
  if (match_source == "auto") return "borderline";
  // "unmatched" and any other value map here.
  return "below_floor";
}

bool passes_filters(const LocalFace& face, const MatchThresholds& t) {
  if (static_cast<double>(t.quality) > face.score) return false;
  // A focus threshold of 0 turns the check off, and a face with no focus value passes.
  if (t.focus > 0 && face.focus && static_cast<double>(t.focus) > *face.focus) return false;
  // Area of the box, e.g. 0.1 × 0.2 = 0.02, compared with the size threshold.
  if (t.small_face > 0 && face.bbox_w * face.bbox_h < static_cast<double>(t.small_face)) {
    return false;
  }
  return true;
}

FaceDecision decide_face(std::span<const float> embedding, const std::optional<std::string>& jersey,
                         const FaceStepInput& in) {
  static const ReferenceSet kNone;
  static const JerseyMap kNoJerseys;
  const auto& refs = in.references ? *in.references : kNone;
  const auto& jerseys = in.jerseys ? *in.jerseys : kNoJerseys;
  const auto& t = in.thresholds;

  FaceDecision d;
  auto ranked = rank_candidates(embedding, refs);
  std::vector<MatchCandidate> headshot_ranked;
  if (in.headshots) {
    headshot_ranked = rank_candidates(embedding, *in.headshots);
    // The shadow picks are taken before any boost, from headshots and from all references.
    d.shadow = ShadowValues{first_pick(headshot_ranked, t), first_pick(ranked, t)};
  }

  apply_jersey_boost(ranked, jersey, t.auto_approve, jerseys);
  // No candidates leaves the default decision: no subject, "unmatched", top_similarity 0.
  if (ranked.empty()) return d;

  const auto& first = ranked.front();
  d.subject_id = first.subject_id;
  d.confidence = first.score;
  d.top_similarity = first.score;
  d.match_source = std::string(plain_band(first.score, t));

  if (in.headshots && d.match_source == "auto_approved") {
    // Boosting never lifts a score to auto, so it cannot change whether the decision stands; it
    // can only raise the held confidence below.
    apply_jersey_boost(headshot_ranked, jersey, t.auto_approve, jerseys);
    const bool stands = !headshot_ranked.empty() &&
                        headshot_ranked.front().score >= t.auto_approve &&
                        headshot_ranked.front().subject_id == first.subject_id;
    if (!stands) {
      // Example with match 0.25 and auto 0.45: a headshot score of 0.38 for the subject gives held
      // 0.38, while 0.10 or none gives 0.25.
      float held = t.match;
      for (const auto& c : headshot_ranked) {
        if (c.subject_id != first.subject_id) continue;
        if (c.score >= t.match && c.score < t.auto_approve) held = c.score;
        break;
      }
      // The subject is kept but sent to review instead of approved.
      d.match_source = "auto";
      d.confidence = held;
      d.top_similarity = held;
      d.held_by_guardrail = true;
      const auto band =
          headshot_ranked.empty() ? "unmatched" : plain_band(headshot_ranked.front().score, t);
      log::target(kMatchLogTarget)
          ->info(
              "ref-guardrail: held reference-driven auto (subject Some({})) in Review — headshots "
              "alone scored {} (conf {:.3f})",
              first.subject_id, band, held);
    }
  }
  return d;
}

std::int64_t store_face(SQLite::Database& conn, const FaceStepInput& in, const LocalFace& face,
                        const FaceDecision& decision) {
  // If this conversion throws, no row has been inserted yet.
  const auto blob = embedding_to_blob(face.embedding);
  SQLite::Statement q(conn,
                      "INSERT INTO face_detections (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, "
                      "embedding, quality, matched_subject_id, match_confidence, match_source, "
                      "ocr_number, match_source_cascade, adaface_top_similarity) VALUES (?1, ?2, "
                      "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  q.bind(1, in.photo_id);
  q.bind(2, face.bbox_x);
  q.bind(3, face.bbox_y);
  q.bind(4, face.bbox_w);
  q.bind(5, face.bbox_h);
  q.bind(6, blob.data(), static_cast<int>(blob.size()));
  q.bind(7, face.score);
  bind_optional(q, 8, decision.subject_id);
  bind_optional(q, 9, decision.confidence);
  q.bind(10, decision.match_source);
  bind_optional(q, 11, face.jersey);
  q.bind(12, std::string(decision.cascade()));
  // Always bound; it is 0 when the face had no candidate.
  q.bind(13, static_cast<double>(decision.top_similarity));
  q.exec();
  // Read straight after the detection insert, before the shadow insert replaces the last row id;
  // the shadow row uses it.
  const std::int64_t detection_id = conn.getLastInsertRowid();

  if (decision.shadow) {
    const auto& s = *decision.shadow;
    SQLite::Statement shadow(
        conn,
        "INSERT INTO match_shadow_log (job_id, photo_id, detection_id, old_subject_id, old_score, "
        "old_source, old_embedding_id, new_subject_id, new_score, new_source, agree) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    shadow.bind(1, in.job_id);
    shadow.bind(2, in.photo_id);
    shadow.bind(3, detection_id);
    bind_optional(shadow, 4, s.old_pick.subject_id);
    bind_optional(shadow, 5, s.old_pick.score);
    shadow.bind(6, s.old_pick.source);
    bind_optional(shadow, 7, s.old_pick.embedding_id);
    bind_optional(shadow, 8, s.new_pick.subject_id);
    bind_optional(shadow, 9, s.new_pick.score);
    shadow.bind(10, s.new_pick.source);
    // Picks are compared, so two unmatched picks agree even when their nearest subjects differ.
    shadow.bind(11, s.agree() ? 1 : 0);
    shadow.exec();
  }
  return detection_id;
}

std::optional<FaceOutcome> run_face_step(SQLite::Database& conn, const FaceStepInput& in,
                                         const LocalFace& face) {
  // A face dropped here gets no detection row.
  if (!passes_filters(face, in.thresholds)) return std::nullopt;
  FaceOutcome out;
  out.decision = decide_face(face.embedding, face.jersey, in);
  out.detection_id = store_face(conn, in, face, out.decision);
  return out;
}

}  // namespace tessary::face
