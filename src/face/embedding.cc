/*
 * Converts reference embeddings to and from fixed-size little-endian float blobs, and both
 * directions refuse non-finite values. Also provides the single-precision dot product and cosine
 * similarity, averages a subject's references into prototypes, and gates new references.
 * check_reference_candidate ties these together. It counts the subject's alternates against the
 * cap, then loads and decodes the subject's references for one model version. It rejects a
 * candidate too close to any reference, and then one too far from the subject's prototype.
 */
#include "face/embedding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

namespace tessary::face {

namespace {

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

std::string non_finite_text(std::size_t index) {
  return fmt::format("embedding has a non-finite value at index {}", index);
}

float norm(std::span<const float> v) {
  return std::sqrt(dot(v, v));
}

// v / max(‖v‖, 1e-12), element by element.
std::vector<float> normalised(std::span<const float> v) {
  // The floor keeps an all-zero vector from dividing by zero; such a vector normalises to all
  // zeros instead of NaN.
  const float n = std::max(norm(v), kNormFloor);
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / n;
  return out;
}

}  // namespace

std::vector<std::uint8_t> embedding_to_blob(std::span<const float> embedding) {
  if (embedding.size() != kEmbeddingDims) {
    throw Error(
        fmt::format("embedding has {} dims, expected {}", embedding.size(), kEmbeddingDims));
  }
  std::vector<std::uint8_t> blob(kEmbeddingBlobBytes);
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    if (!std::isfinite(embedding[i])) throw Error(non_finite_text(i));
    const auto bits = std::bit_cast<std::uint32_t>(embedding[i]);
    // Low byte first: 1.0f, whose bits are 0x3F800000, is stored as the bytes 00 00 80 3F.
    for (std::size_t b = 0; b < 4; ++b)
      blob[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return blob;
}

std::vector<float> embedding_from_blob(std::span<const std::uint8_t> blob) {
  if (blob.size() != kEmbeddingBlobBytes) {
    throw Error(
        fmt::format("embedding BLOB is {} bytes, expected {}", blob.size(), kEmbeddingBlobBytes));
  }
  std::vector<float> out(kEmbeddingDims);
  for (std::size_t i = 0; i < kEmbeddingDims; ++i) {
    std::uint32_t bits = 0;
    // Reassembles the bytes in the same order embedding_to_blob wrote them, so a round trip
    // restores the exact bits.
    for (std::size_t b = 0; b < 4; ++b) bits |= std::uint32_t{blob[i * 4 + b]} << (8 * b);
    out[i] = std::bit_cast<float>(bits);
    if (!std::isfinite(out[i])) throw Error(non_finite_text(i));
  }
  return out;
}

Error embedding_corrupt_error(std::int64_t embedding_id, std::int64_t subject_id,
                              const std::exception& decoding_error) {
  return Error(fmt::format("embedding {} for subject {} is corrupt: {}", embedding_id, subject_id,
                           decoding_error.what()));
}

namespace {

// Sixteen independent lanes let the compiler keep several vector registers busy without
// reordering anything: lane l sums the products at indices ≡ l (mod 16) in index order.
constexpr std::size_t kLanes = 16;

float fold(const float (&lane)[kLanes]) {
  float t[8];
  for (std::size_t l = 0; l < 8; ++l) t[l] = lane[l] + lane[l + 8];
  // Adds the sixteen lanes in one fixed tree, so the result never depends on how the compiler
  // might otherwise group the additions.
  return ((t[0] + t[4]) + (t[2] + t[6])) + ((t[1] + t[5]) + (t[3] + t[7]));
}

}  // namespace

float dot(std::span<const float> a, std::span<const float> b) {
  float lane[kLanes] = {};
  const std::size_t n = std::min(a.size(), b.size());
  // The shorter span sets n, so extra elements of the longer one are ignored. whole is n rounded
  // down to a multiple of 16. For 512 values it is 512 and the tail loop does nothing; for 20
  // values, indices 16 to 19 go into lanes 0 to 3.
  const std::size_t whole = n - n % kLanes;
  for (std::size_t i = 0; i < whole; i += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) lane[l] += a[i + l] * b[i + l];
  }
  for (std::size_t i = whole; i < n; ++i) lane[i - whole] += a[i] * b[i];
  return fold(lane);
}

float cosine_from_parts(float dot_ab, float norm_a, float norm_b) {
  const float s = dot_ab / std::max(norm_a * norm_b, kNormFloor);
  // An overflowed dot divided by an overflowed norm product is inf / inf, which is NaN and is
  // reported as 0.
  return std::isnan(s) ? 0.0f : s;
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  return cosine_from_parts(dot(a, b), norm(a), norm(b));
}

std::vector<SubjectPrototype> subject_prototypes(std::span<const PrototypeEntry> entries) {
  std::vector<SubjectPrototype> out;
  if (entries.empty()) return out;
  const std::size_t d = entries.front().embedding.size();

  std::map<std::int64_t, std::vector<float>> sums;
  for (const auto& e : entries) {
    // The subject is inserted before the length check. A subject whose entries all have the wrong
    // length therefore keeps a zero sum, which normalises to a zero prototype.
    auto& sum = sums.try_emplace(e.subject_id, d, 0.0f).first->second;
    if (e.embedding.size() != d) continue;
    const auto unit = normalised(e.embedding);
    // Each entry is normalised before it is added, so every reference weighs the same whatever its
    // magnitude.
    for (std::size_t i = 0; i < d; ++i) sum[i] += unit[i];
  }

  out.reserve(sums.size());
  for (auto& [subject, sum] : sums) {
    SubjectPrototype p;
    p.subject_id = subject;
    p.prototype = normalised(sum);
    float best = -std::numeric_limits<float>::infinity();
    bool found = false;
    for (const auto& e : entries) {
      if (e.subject_id != subject) continue;
      const float s = e.embedding.size() == d ? cosine_similarity(e.embedding, p.prototype) : 0.0f;
      // found lets the first entry be taken whatever its score. After that, the strict > keeps the
      // earliest of equally close entries.
      if (!found || s > best) {
        best = s;
        p.representative_id = e.embedding_id;
        found = true;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::string> check_reference_candidate(SQLite::Database& conn,
                                                     std::int64_t subject_id,
                                                     std::string_view model_version,
                                                     std::span<const std::uint8_t> candidate_blob) {
  // A failing count lets the check go on, as any existence look-up does; the statements
  // that follow fail loudly if the connection is really unusable.
  std::int64_t alternates = 0;
  try {
    SQLite::Statement count(conn,
                            "SELECT COUNT(*) FROM face_embeddings WHERE subject_id = ?1 AND "
                            "source_image_path LIKE 'alternate:%'");
    count.bind(1, subject_id);
    // Counts rows whose path starts with "alternate:" across all model versions of the subject.
    if (count.executeStep()) alternates = count.getColumn(0).getInt64();
  } catch (const std::exception&) {
    alternates = 0;
  }
  // The cap is checked first, so a subject already at the cap is refused without reading its
  // references.
  if (alternates >= REFERENCE_CAP) {
    return fmt::format(
        "Reference limit reached ({}) for this subject — remove one in the References panel "
        "before adding another.",
        REFERENCE_CAP);
  }

  std::vector<PrototypeEntry> refs;
  try {
    SQLite::Statement q(
        conn,
        "SELECT id, embedding FROM face_embeddings WHERE subject_id = ?1 AND model_version = ?2");
    q.bind(1, subject_id);
    q.bind(2, std::string(model_version));
    while (q.executeStep()) {
      const auto col = q.getColumn(1);
      // A blob of the wrong size, or one holding a non-finite value, throws inside the inner try
      // and is skipped.
      const auto* bytes = static_cast<const std::uint8_t*>(col.getBlob());
      try {
        refs.push_back({q.getColumn(0).getInt64(), subject_id,
                        embedding_from_blob({bytes, static_cast<std::size_t>(col.getBytes())})});
      } catch (const Error&) {
        // A reference that does not decode takes no part in the check.
      }
    }
  } catch (const SQLite::Exception& e) {
    throw Error(e.what());
  }

  // Decoded outside the try blocks, so a malformed candidate propagates Error to the caller.
  const auto candidate = embedding_from_blob(candidate_blob);

  float nearest = -std::numeric_limits<float>::infinity();
  for (const auto& r : refs) nearest = std::max(nearest, cosine_similarity(candidate, r.embedding));
  // With no readable references, nearest stays −∞ and the check falls through. The limit is
  // inclusive: a nearest of 0.97 or exactly 0.95 is refused as a near-duplicate.
  if (!refs.empty() && nearest >= kNearDuplicateSimilarity) {
    return fmt::format(
        "Nearly identical to an existing reference (similarity {:.2f}) — adding it wouldn't teach "
        "the matcher anything new.",
        nearest);
  }

  // Every ref carries the same subject_id, so this yields at most one prototype. It is empty only
  // when refs is empty, and then the candidate is accepted.
  const auto prototypes = subject_prototypes(refs);
  if (prototypes.empty()) return std::nullopt;
  const float s = cosine_similarity(candidate, prototypes.front().prototype);
  // For example, a score of 0.30 is refused as implausible, while 0.45 passes.
  if (s < kMinimumReferenceSimilarity) {
    return fmt::format(
        "This face scores {:.2f} against the subject's existing references (minimum 0.45). It may "
        "be the wrong person — verify the match before adding it as a reference.",
        s);
  }
  return std::nullopt;
}

}  // namespace tessary::face
