// Embedding blobs, the cosine, subject prototypes and the reference gate on a real
// migrated database.
#include "face/embedding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "db/pool.h"
#include "face_match/vectors.h"
#include "support/temp_dir.h"

namespace tessary::face {
namespace {

using testing::axis;
using testing::below;
using testing::unit2;

// Runs f and returns the Error's message, or "<no error>". A missing or different error then shows
// as a string mismatch instead of ending the test.
std::string error_text(auto&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// Blobs must be 2048 bytes, which is 512 floats of 4 bytes, and vectors exactly 512 dims. Sizes
// off by one either way fail, and the message gives the actual count.
TEST(EmbeddingBlob, RefusesWrongSizesAndValuesThatAreNotFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::size_t bytes;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"empty", 0, "embedding BLOB is 0 bytes, expected 2048"},
           {"one short", 2047, "embedding BLOB is 2047 bytes, expected 2048"},
           {"one long", 2049, "embedding BLOB is 2049 bytes, expected 2048"},
       }) {
    const std::vector<std::uint8_t> blob(c.bytes, 0);
    EXPECT_EQ(error_text([&] { embedding_from_blob(blob); }), c.want) << c.what;
  }

  EXPECT_EQ(error_text([] { embedding_to_blob(std::vector<float>(513, 0.5f)); }),
            "embedding has 513 dims, expected 512");
  EXPECT_EQ(error_text([] { embedding_to_blob({}); }), "embedding has 0 dims, expected 512");

  // Each non-finite value is refused both when a vector is written and when a blob is read.
  for (float bad : {nan, -nan, inf, -inf}) {
    auto v = axis(0);
    v[7] = bad;
    EXPECT_EQ(error_text([&] { embedding_to_blob(v); }),
              "embedding has a non-finite value at index 7")
        << bad;
    // The same value arriving from a stored blob.
    auto blob = embedding_to_blob(axis(0));
    const auto bits = std::bit_cast<std::uint32_t>(bad);
    // Overwrites float 7, bytes 28 to 31, least significant byte first to match the blob's
    // little-endian layout.
    for (int b = 0; b < 4; ++b) blob[7 * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    EXPECT_EQ(error_text([&] { embedding_from_blob(blob); }),
              "embedding has a non-finite value at index 7")
        << bad;
  }
}

TEST(EmbeddingBlob, RoundTripsBitForBitInLittleEndianOrder) {
  // Random values are mixed with signed zero, subnormals and extremes. Comparing bit patterns
  // catches a lost zero sign or a flushed subnormal that == would miss.
  std::vector<float> v(kEmbeddingDims);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (auto& x : v) x = dist(rng);
  v[0] = 1.0f;
  v[1] = -0.0f;
  v[2] = std::numeric_limits<float>::denorm_min();
  v[3] = -std::numeric_limits<float>::denorm_min();
  v[4] = std::numeric_limits<float>::max();
  v[5] = std::numeric_limits<float>::lowest();
  v[6] = 1e-40f;  // subnormal
  v[511] = std::numeric_limits<float>::min();

  const auto blob = embedding_to_blob(v);
  ASSERT_EQ(blob.size(), 2048u);
  // 1.0f is 0x3F800000: least significant byte first.
  EXPECT_EQ((std::vector<std::uint8_t>(blob.begin(), blob.begin() + 4)),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}));
  // -0.0f is 0x80000000.
  EXPECT_EQ(blob[7], 0x80);
  // The other three bytes of −0.0f are zero.
  EXPECT_EQ(blob[4] | blob[5] | blob[6], 0);

  const auto back = embedding_from_blob(blob);
  ASSERT_EQ(back.size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(v[i])) << i;
  }
}

TEST(EmbeddingBlob, CorruptErrorNamesTheRowTheSubjectAndTheCause) {
  try {
    // Ten bytes fail the size check, and the wrapped error keeps that cause after the row and
    // subject ids.
    embedding_from_blob(std::vector<std::uint8_t>(10));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(
        embedding_corrupt_error(31, 7, e).what(),
        "embedding 31 for subject 7 is corrupt: embedding BLOB is 10 bytes, expected 2048");
  }
}

// The cosine must be 0 for a zero vector, unequal lengths, empty input and sums that overflow to
// infinity, and no case may give NaN. For the 1e-7 vectors below, the dot product is 1e-14, so the
// result is 1e-14 / 1e-12 = 0.01.
TEST(Cosine, FollowsTheFormulaWithItsFloorAndNeverGivesNaN) {
  const auto zero = std::vector<float>(kEmbeddingDims, 0.0f);
  struct Case {
    const char* what;
    std::vector<float> a, b;
    float want;
  };
  for (const auto& c : std::vector<Case>{
           {"same direction, other lengths", axis(3, 2.0f), axis(3, 0.5f), 1.0f},
           {"opposite", axis(3), axis(3, -4.0f), -1.0f},
           {"orthogonal", axis(0), axis(1), 0.0f},
           {"exact plane vector", unit2(0.45f), axis(0), 0.45f},
           {"zero vector under the floor", zero, axis(0), 0.0f},
           {"lengths differ", axis(0), std::vector<float>{1.0f}, 0.0f},
           {"empty", {}, {}, 0.0f},
           {"overflowing sums count as 0", axis(0, 3e38f), axis(0, 3e38f), 0.0f},
       }) {
    const float s = cosine_similarity(c.a, c.b);
    EXPECT_FALSE(std::isnan(s)) << c.what;
    EXPECT_EQ(s, c.want) << c.what;
  }
  // Tiny but non-zero vectors: the floor, not the norms, divides.
  EXPECT_EQ(cosine_similarity(axis(0, 1e-7f), axis(0, 1e-7f)), (1e-7f * 1e-7f) / 1e-12f);
}

TEST(Cosine, SumsInTheSameFixedOrderWhateverTheLength) {
  // Lane order: index i goes to lane i mod 16; lane l is folded with lane l + 8 first, then
  // as ((0+4)+(2+6)) + ((1+5)+(3+7)). Index 16 joins lane 0 before lane 8 cancels it, so its
  // 1 is lost; summing in index order would keep it.
  std::vector<float> a(17, 0.0f), ones(17, 1.0f);
  a[0] = 1e8f;
  a[8] = -1e8f;
  a[16] = 1.0f;
  // Lane 0 holds 1e8 + 1, which rounds to 1e8 in float before lane 8's −1e8 cancels it.
  EXPECT_EQ(dot(a, ones), 0.0f);
  // Index 4 (lane 4) is folded after lanes 0 and 8 cancel: it survives.
  a[16] = 0.0f;
  a[4] = 1.0f;
  EXPECT_EQ(dot(a, ones), 1.0f);
  // A shorter tail uses the same lanes.
  EXPECT_EQ(dot(std::span<const float>(a).first(9), std::span<const float>(ones).first(9)), 1.0f);
}

// Entries are normalised before summing. Subject 7 adds (1, 0) and (0, 1) from lengths 3 and 0.25,
// and the sum normalises to 1/√2 on both axes.
TEST(SubjectPrototypes, OnePerSubjectFromNormalisedEntries) {
  EXPECT_TRUE(subject_prototypes({}).empty());

  const std::vector<PrototypeEntry> entries = {
      {1, 7, axis(0, 3.0f)},
      {2, 9, axis(1)},
      {3, 7, axis(1, 0.25f)},
      {4, 7, std::vector<float>{5.0f}},  // another length: no part in the sums
  };
  const auto out = subject_prototypes(entries);
  ASSERT_EQ(out.size(), 2u);
  // The test does not fix the output order, so each subject is picked by its id.
  const auto& seven = out[0].subject_id == 7 ? out[0] : out[1];
  const auto& nine = out[0].subject_id == 9 ? out[0] : out[1];
  ASSERT_EQ(seven.subject_id, 7);
  ASSERT_EQ(nine.subject_id, 9);

  const float half = 1.0f / std::sqrt(2.0f);
  EXPECT_FLOAT_EQ(seven.prototype[0], half);
  EXPECT_FLOAT_EQ(seven.prototype[1], half);
  EXPECT_EQ(seven.prototype[2], 0.0f);
  // Entries 1 and 3 are equally close to the prototype: the first wins.
  EXPECT_EQ(seven.representative_id, 1);
  // A single entry is its own prototype and its own representative.
  EXPECT_EQ(nine.prototype, axis(1));
  EXPECT_EQ(nine.representative_id, 2);
}

// A real migrated database with one organization and a few subjects.
class ReferenceGate : public ::testing::Test {
 protected:
  // Matches subject 42 inserted in SetUp.
  static constexpr std::int64_t kSubject = 42;
  static constexpr const char* kModel = "w600k_r50";

  void SetUp() override {
    // Opens a database in the temp dir; the inserts below rely on its migrated tables.
    pool_ = db::DbPool::open(dir_ / "app.db");
    auto w = pool_->writer();
    w->exec("INSERT INTO organizations (id, name) VALUES (1, 'North High')");
    w->exec(
        "INSERT INTO subjects (id, external_id, display_name, organization_id) VALUES "
        "(42, 'S42', 'Ada', 1), (43, 'S43', 'Ben', 1)");
  }

  // Stores v as a blob for the given subject and model. A path of nullptr binds SQL NULL.
  void add(const std::vector<float>& v, const char* path = nullptr, const char* model = kModel,
           std::int64_t subject = kSubject) {
    add_blob(embedding_to_blob(v), path, model, subject);
  }
  void add_blob(const std::vector<std::uint8_t>& blob, const char* path = nullptr,
                const char* model = kModel, std::int64_t subject = kSubject) {
    auto w = pool_->writer();
    SQLite::Statement q(*w,
                        "INSERT INTO face_embeddings (subject_id, embedding, source_image_path, "
                        "model_version) VALUES (?1, ?2, ?3, ?4)");
    q.bind(1, subject);
    q.bind(2, blob.data(), static_cast<int>(blob.size()));
    if (path) {
      q.bind(3, path);
    } else {
      q.bind(3);
    }
    q.bind(4, model);
    q.exec();
  }

  // Runs the gate for subject 42 and kModel on the writer connection. nullopt means the candidate
  // is accepted; otherwise the message says why it was refused.
  std::optional<std::string> check(const std::vector<float>& candidate) {
    auto w = pool_->writer();
    return check_reference_candidate(*w, kSubject, kModel, embedding_to_blob(candidate));
  }

  testing::TempDir dir_;
  std::shared_ptr<db::DbPool> pool_;
};

// The message shown once 3 references count.
constexpr const char* kLimit =
    "Reference limit reached (3) for this subject — remove one in the References panel before "
    "adding another.";

// The similarity appears with two decimals, as in "0.95".
std::string near_duplicate(const char* s) {
  return std::string("Nearly identical to an existing reference (similarity ") + s +
         ") — adding it wouldn't teach the matcher anything new.";
}
std::string implausible(const char* s) {
  return std::string("This face scores ") + s +
         " against the subject's existing references (minimum 0.45). It may be the wrong person "
         "— verify the match before adding it as a reference.";
}

// Of the four rows, only subject 42's two kModel alternates are references. axis(1) is a
// near-duplicate because its cosine to one reference is 1.00, even though its cosine to the
// prototype is about 0.71. So near-duplicates are checked reference by reference, while
// plausibility is checked against the prototype.
TEST_F(ReferenceGate, ThreeAlternatesRejectEvenAPlausibleFaceAndTwoLetTheTestsRun) {
  add(axis(0), "alternate:detection_id=1");
  add(axis(1), "alternate:detection_id=2");
  add(axis(0), "/photos/ada.jpg", "unknown");            // a headshot of another model: not counted
  add(axis(2), "Alternate:detection_id=9", kModel, 43);  // another subject's
  const auto plausible = unit2(0.6f);  // 0.6 and 0.8 to the two, 0.99 to their prototype
  EXPECT_EQ(check(plausible), std::nullopt);
  EXPECT_EQ(check(axis(1)), near_duplicate("1.00"));

  add(axis(2), "alternate:detection_id=3");
  // With three alternates, the limit is reported before any similarity check, even for an
  // orthogonal face.
  EXPECT_EQ(check(plausible), kLimit);
  EXPECT_EQ(check(axis(5)), kLimit);
}

// Rows of another model version are ignored, so the subject has no references and even the
// opposite face is accepted.
TEST_F(ReferenceGate, OnlyRowsOfOtherModelVersionsAcceptAnyFace) {
  add(axis(0), "/photos/ada.jpg", "unknown");
  add(axis(0), "/photos/ada2.jpg", "unknown");
  EXPECT_EQ(check(axis(0)), std::nullopt);
  EXPECT_EQ(check(axis(0, -1.0f)), std::nullopt);
}

TEST_F(ReferenceGate, NearDuplicateAndMinimumSimilarityAtTheirExactBoundaries) {
  add(axis(0), "/photos/ada.jpg");
  struct Case {
    float x;  // the candidate's cosine to the single reference, and so to its prototype
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {1.0f, near_duplicate("1.00")},
           {0.95f, near_duplicate("0.95")},
           {below(0.95f), std::nullopt},
           {0.45f, std::nullopt},
           {below(0.45f), implausible("0.45")},
           {0.449f, implausible("0.45")},
           {0.1f, implausible("0.10")},
       }) {
    const auto v = unit2(c.x);
    // Asserting the exact cosine ensures each case sits on the intended side of its boundary.
    ASSERT_EQ(cosine_similarity(v, axis(0)), c.x);
    EXPECT_EQ(check(v), c.want) << c.x;
  }
}

TEST_F(ReferenceGate, OppositeReferencesGiveTheZeroPrototypeAndRejectEveryFace) {
  add(axis(0), "/photos/a.jpg");
  add(axis(0, -1.0f), "/photos/b.jpg");
  EXPECT_EQ(check(unit2(0.6f)), implausible("0.00"));
  EXPECT_EQ(check(axis(3)), implausible("0.00"));
}

TEST_F(ReferenceGate, UndecodableReferencesAreSkippedAndABadCandidateIsAnError) {
  // A short blob and a blob with NaN in float 0 are both skipped when references are read.
  add_blob(std::vector<std::uint8_t>(100, 0), "/photos/short.jpg");
  auto nan_blob = embedding_to_blob(axis(1));
  nan_blob[0] = 0x00, nan_blob[1] = 0x00, nan_blob[2] = 0xC0, nan_blob[3] = 0x7F;  // NaN
  add_blob(nan_blob, "/photos/nan.jpg");
  // Only undecodable rows: as if there were none.
  EXPECT_EQ(check(axis(1)), std::nullopt);
  add(axis(0), "/photos/ada.jpg");
  // The one decodable reference, axis(0), scores 0.00 against axis(1), so the skipped rows
  // contribute nothing.
  EXPECT_EQ(check(axis(1)), implausible("0.00"));

  auto w = pool_->writer();
  // The candidate itself is decoded strictly: NaN and a wrong size raise the decode errors
  // unchanged.
  EXPECT_EQ(error_text([&] { check_reference_candidate(*w, kSubject, kModel, nan_blob); }),
            "embedding has a non-finite value at index 0");
  EXPECT_EQ(error_text([&] {
              check_reference_candidate(*w, kSubject, kModel, std::vector<std::uint8_t>(2047));
            }),
            "embedding BLOB is 2047 bytes, expected 2048");
}

// The row is inserted in an uncommitted transaction on the same connection, and the gate still
// reads it and reports a near-duplicate. The transaction rolls back when tx goes out of scope.
TEST_F(ReferenceGate, SeesTheRowsOfTheCallersOpenTransaction) {
  auto w = pool_->writer();
  SQLite::Transaction tx(*w);
  const auto blob = embedding_to_blob(axis(0));
  SQLite::Statement q(*w,
                      "INSERT INTO face_embeddings (subject_id, embedding, source_image_path, "
                      "model_version) VALUES (42, ?1, 'alternate:detection_id=5', ?2)");
  q.bind(1, blob.data(), static_cast<int>(blob.size()));
  q.bind(2, kModel);
  q.exec();
  EXPECT_EQ(check_reference_candidate(*w, kSubject, kModel, blob), near_duplicate("1.00"));
}

}  // namespace
}  // namespace tessary::face
