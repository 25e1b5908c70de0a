// The face decision: ranking, jersey boost, bands, filters, the reference guardrail and the
// rows a face leaves in a real migrated database.
#include "face/matching.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/log.h"
#include "db/pool.h"
#include "face_match/vectors.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tessary::face {
namespace {

using testing::axis;
using testing::below;
using testing::unit2;
using testing::unit2_y;

// Returns the raw bit pattern, so the test can require identical floats: EXPECT_EQ on floats
// treats 0.0 and -0.0 as equal and any NaN as unequal.
std::uint32_t bits(float f) {
  return std::bit_cast<std::uint32_t>(f);
}

// Checks that the batch ranking matches the single-face ranking for each face, and that every
// score is exactly what cosine_similarity gives for the chosen reference. The vectors are left
// unnormalised, so both rankings must handle vector length themselves.
TEST(RankCandidates, ScoresAreTheSharedCosineBitForBit) {
  std::mt19937 rng(11);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  auto random_vector = [&] {
    std::vector<float> v(kEmbeddingDims);
    for (auto& x : v) x = dist(rng);  // deliberately not normalised
    return v;
  };
  std::vector<Reference> refs;
  // Embedding ids run from 100 to 159 and subjects cycle 1..5, so each subject has 12 references.
  // Every ranking therefore holds exactly five candidates, and embedding_id - 100 indexes back
  // into refs.
  for (std::int64_t i = 0; i < 60; ++i) refs.push_back({100 + i, 1 + i % 5, random_vector()});
  const ReferenceSet set(refs);
  std::vector<std::vector<float>> faces;
  for (int f = 0; f < 5; ++f) faces.push_back(random_vector());  // pairs and one alone

  // rank_faces is the batch form. Its per-face results are compared below with rank_candidates
  // called on one face at a time.
  const auto batch = rank_faces(faces, set);
  ASSERT_EQ(batch.size(), faces.size());
  for (std::size_t f = 0; f < faces.size(); ++f) {
    const auto ranked = rank_candidates(faces[f], set);
    EXPECT_EQ(ranked, batch[f]);
    // One candidate per subject, never one per reference.
    ASSERT_EQ(ranked.size(), 5u);
    for (const auto& c : ranked) {
      // Recovers the winning reference from its embedding id, using the numbering set up when refs
      // was built.
      const auto& ref = refs[static_cast<std::size_t>(c.embedding_id - 100)];
      ASSERT_EQ(ref.subject_id, c.subject_id);
      // A bit-for-bit match shows the ranking uses the shared cosine itself. A cosine summed in
      // another order could differ in the last bit.
      EXPECT_EQ(bits(c.score), bits(cosine_similarity(faces[f], ref.embedding)));
      // And it is that subject's best.
      for (const auto& r : refs) {
        // No other reference of the same subject may score higher than the one the candidate
        // names.
        if (r.subject_id == c.subject_id) {
          EXPECT_LE(cosine_similarity(faces[f], r.embedding), c.score);
        }
      }
    }
  }
}

// The face is (0.6, 0.8). Subject 9's references score 0.6, 0.8 and 1.0, and only a strictly
// higher score replaces the kept one, so embedding 3 wins. Subject 3's two 1.0 references keep the
// first, embedding 4. Subjects 3 and 9 tie at 1.0, and so do subjects 5 and 6 at 0. In each tie
// the lower subject id comes first.
TEST(RankCandidates, BestPerSubjectOrderedByScoreThenLowerSubjectId) {
  const std::vector<Reference> refs = {
      {1, 9, axis(0)},       // 0.6
      {2, 9, axis(1)},       // 0.8: replaces 0.6
      {3, 9, unit2(0.6f)},   // 1.0: replaces 0.8
      {4, 3, unit2(0.6f)},   // 1.0: ties subject 9
      {5, 3, unit2(0.6f)},   // equal, not strictly higher: keeps embedding 4
      {6, 5, axis(2)},       // 0
      {7, 6, {1.0f, 0.0f}},  // another length: 0
  };
  // unit2(0.6f) has norm exactly 1, so each cosine against an axis is exactly that coordinate.
  const auto ranked = rank_candidates(unit2(0.6f), ReferenceSet(refs));
  ASSERT_EQ(ranked.size(), 4u);
  EXPECT_EQ(ranked[0], (MatchCandidate{3, 4, 1.0f}));
  EXPECT_EQ(ranked[1], (MatchCandidate{9, 3, 1.0f}));
  EXPECT_EQ(ranked[2], (MatchCandidate{5, 6, 0.0f}));
  EXPECT_EQ(ranked[3], (MatchCandidate{6, 7, 0.0f}));

  // An empty face or one of another length scores 0 everywhere.
  for (const auto& face : {std::vector<float>{}, std::vector<float>{1.0f, 0.0f}}) {
    // A mismatched length still yields candidates, each scoring 0, instead of failing.
    for (const auto& c : rank_candidates(face, ReferenceSet(refs))) EXPECT_EQ(c.score, 0.0f);
  }
  // With no references there is nothing to rank, so the result is empty.
  EXPECT_TRUE(rank_candidates(axis(0), ReferenceSet()).empty());
}

// The rules these cases pin down: add 0.15 to every candidate whose subject's number equals the
// face's number exactly, capped at auto - 0.001. Do nothing when the top candidate is already at
// auto. Re-sort afterwards by score, with ties going to the lower subject id.
TEST(JerseyBoost, LiftsEveryMatchingSubjectUpToJustBelowAuto) {
  // Subjects 1 and 2 share "12", so both are lifted for that number. Subject 4's empty number is
  // never matched, even by an empty face number.
  const JerseyMap jerseys = {{1, "12"}, {2, "12"}, {3, "7"}, {4, ""}};
  struct Case {
    const char* what;
    std::vector<MatchCandidate> in;
    std::optional<std::string> number;
    float auto_threshold;
    JerseyMap map;
    std::vector<MatchCandidate> want;
  };
  const std::vector<Case> cases = {
      {"one subject, auto far", {{1, 10, 0.50f}}, "12", 0.85f, jerseys, {{1, 10, 0.50f + 0.15f}}},
      {"capped below auto", {{1, 10, 0.50f}}, "12", 0.60f, jerseys, {{1, 10, 0.60f - 0.001f}}},
      {"07 is not 7", {{3, 10, 0.50f}}, "07", 0.85f, jerseys, {{3, 10, 0.50f}}},
      {"no trimming", {{3, 10, 0.50f}}, "7 ", 0.85f, jerseys, {{3, 10, 0.50f}}},
      {"empty number", {{4, 10, 0.50f}}, "", 0.85f, jerseys, {{4, 10, 0.50f}}},
      {"no number", {{1, 10, 0.50f}}, std::nullopt, 0.85f, jerseys, {{1, 10, 0.50f}}},
      {"empty map", {{1, 10, 0.50f}}, "12", 0.85f, {}, {{1, 10, 0.50f}}},
      {"first already at auto: nobody boosted",
       {{3, 10, 0.85f}, {1, 11, 0.50f}},
       "12",
       0.85f,
       jerseys,
       {{3, 10, 0.85f}, {1, 11, 0.50f}}},
      {"both numbered subjects boosted, second overtakes",
       {{3, 10, 0.70f}, {2, 11, 0.60f}, {1, 12, 0.40f}},
       "12",
       0.85f,
       jerseys,
       {{2, 11, 0.60f + 0.15f}, {3, 10, 0.70f}, {1, 12, 0.40f + 0.15f}}},
      {"a tie after the boost goes to the lower subject id",
       {{3, 10, 0.65f}, {2, 11, 0.50f}},
       "12",
       0.85f,
       jerseys,
       {{2, 11, 0.50f + 0.15f}, {3, 10, 0.65f}}},
  };
  // Each case is taken by value because apply_jersey_boost rewrites its candidate list in place,
  // and the table is const.
  for (auto c : cases) {
    apply_jersey_boost(c.in, c.number, c.auto_threshold, c.map);
    EXPECT_EQ(c.in, c.want) << c.what;
  }
}

// The bands being checked: a confidence at or above auto gives auto_approved/adaface_direct. At or
// above match it gives auto/borderline. Anything lower gives unmatched/below_floor, yet the
// nearest subject is still reported. The braces in each case are {auto, match}.
TEST(FaceDecisionTable, BandsBoostAndTies) {
  // y72 is the y that unit2 settles on, which is exactly subject 2's score against axis(1).
  const float x72 = 0.72f, y72 = unit2_y(0.72f);  // y ≈ 0.694
  struct Case {
    const char* what;
    std::vector<Reference> refs;
    std::vector<float> face;
    std::optional<std::string> jersey;
    MatchThresholds t;
    std::optional<std::int64_t> subject;
    std::optional<float> confidence;
    std::string source;
    std::string cascade;
  };
  // Subject 2's "21" drives the overtaking case. Subject 1 at 0.72 is below auto, so the boost
  // runs: 0.694 + 0.15 ≈ 0.844 beats 0.72 yet stays below 0.85, which makes it borderline.
  const JerseyMap jerseys = {{1, "12"}, {2, "21"}, {3, "7"}};
  const std::vector<Case> cases = {
      {"no references", {}, unit2(0.9f), "12", {0.85f, 0.65f}, {}, {}, "unmatched", "below_floor"},
      {"exactly at auto",
       {{1, 1, axis(0)}},
       unit2(0.85f),
       {},
       {0.85f, 0.65f},
       1,
       0.85f,
       "auto_approved",
       "adaface_direct"},
      {"exactly at match",
       {{1, 1, axis(0)}},
       unit2(0.65f),
       {},
       {0.85f, 0.65f},
       1,
       0.65f,
       "auto",
       "borderline"},
      {"just below match keeps the nearest subject",
       {{1, 1, axis(0)}},
       unit2(below(0.65f)),
       {},
       {0.85f, 0.65f},
       1,
       below(0.65f),
       "unmatched",
       "below_floor"},
      {"auto is tested before match",
       {{1, 1, axis(0)}},
       unit2(0.5f),
       {},
       {0.5f, 0.9f},
       1,
       0.5f,
       "auto_approved",
       "adaface_direct"},
      {"0.50 with the number at auto 0.85",
       {{1, 1, axis(0)}},
       unit2(0.5f),
       "12",
       {0.85f, 0.25f},
       1,
       0.5f + 0.15f,
       "auto",
       "borderline"},
      {"0.50 with the number at auto 0.60",
       {{1, 1, axis(0)}},
       unit2(0.5f),
       "12",
       {0.60f, 0.25f},
       1,
       0.60f - 0.001f,
       "auto",
       "borderline"},
      {"boosted but still below match",
       {{1, 1, axis(0)}},
       unit2(0.5f),
       "12",
       {0.70f, 0.69f},
       1,
       0.5f + 0.15f,
       "unmatched",
       "below_floor"},
      {"07 against 7",
       {{1, 3, axis(0)}},
       unit2(0.5f),
       "07",
       {0.85f, 0.25f},
       3,
       0.5f,
       "auto",
       "borderline"},
      {"a boosted second candidate overtakes",
       {{1, 1, axis(0)}, {2, 2, axis(1)}},
       unit2(x72),
       "21",
       {0.85f, 0.65f},
       2,
       y72 + 0.15f,
       "auto",
       "borderline"},
      {"no boost when the first is at auto",
       {{1, 1, axis(0)}, {2, 2, axis(1)}},
       unit2(0.85f),
       "21",
       {0.85f, 0.65f},
       1,
       0.85f,
       "auto_approved",
       "adaface_direct"},
      {"equal scores: the lower subject id",
       {{1, 9, axis(0)}, {2, 3, axis(0)}, {3, 5, axis(0)}},
       unit2(0.9f),
       {},
       {0.85f, 0.65f},
       3,
       0.9f,
       "auto_approved",
       "adaface_direct"},
  };
  for (const auto& c : cases) {
    const ReferenceSet refs(c.refs);
    FaceStepInput in;
    in.thresholds = c.t;
    in.references = &refs;
    in.jerseys = &jerseys;
    const auto d = decide_face(c.face, c.jersey, in);
    EXPECT_EQ(d.subject_id, c.subject) << c.what;
    EXPECT_EQ(d.confidence, c.confidence) << c.what;
    // top_similarity follows the boosted confidence, and it is 0 when no candidate exists.
    EXPECT_EQ(d.top_similarity, c.confidence.value_or(0.0f)) << c.what;
    EXPECT_EQ(d.match_source, c.source) << c.what;
    EXPECT_EQ(d.cascade(), c.cascade) << c.what;
    // No headshot set is given here, so no shadow pick is made and the guardrail never holds.
    EXPECT_FALSE(d.shadow) << c.what;
    EXPECT_FALSE(d.held_by_guardrail) << c.what;
  }
}

// Each boundary is inclusive. A score equal to the quality threshold is kept, and so is a focus
// equal to its threshold. A threshold of 0 switches its filter off, and a face with no focus value
// passes the focus filter.
TEST(FaceFilters, QualityFocusAndSizeInThatOrder) {
  struct Case {
    const char* what;
    double score;
    std::optional<double> focus;
    double w, h;
    MatchThresholds t;
    bool kept;
  };
  // Builds thresholds with only the three filter fields set. All other fields keep their defaults.
  auto t = [](float quality, float focus, float small) {
    MatchThresholds m;
    m.quality = quality, m.focus = focus, m.small_face = small;
    return m;
  };
  for (const auto& c : std::vector<Case>{
           {"all off", 0.0, {}, 0.001, 0.001, t(0, 0, 0), true},
           {"score at the quality threshold", 0.5, {}, 0.1, 0.1, t(0.5f, 0, 0), true},
           {"score below it", 0.49, {}, 0.1, 0.1, t(0.5f, 0, 0), false},
           {"focus below the threshold", 0.9, 10.0, 0.1, 0.1, t(0, 50, 0), false},
           {"focus at the threshold", 0.9, 50.0, 0.1, 0.1, t(0, 50, 0), true},
           {"no focus value passes", 0.9, {}, 0.1, 0.1, t(0, 50, 0), true},
           {"focus threshold 0 ignores focus", 0.9, 0.0, 0.1, 0.1, t(0, 0, 0), true},
           {"small face", 0.9, {}, 0.01, 0.01, t(0, 0, 0.001f), false},
           {"face of the limit's size", 0.9, {}, 0.5, 0.5, t(0, 0, 0.25f), true},
       }) {
    LocalFace f;
    f.score = c.score;
    f.focus = c.focus;
    f.bbox_w = c.w;
    f.bbox_h = c.h;
    EXPECT_EQ(passes_filters(f, c.t), c.kept) << c.what;
  }
}

// With the references experiment on: subject 42's only strong reference is an alternate.
class Guardrail : public ::testing::Test {
 protected:
  // Logging is installed at info level so that the guardrail's info line below reaches the
  // capture.
  void SetUp() override { log::install_with_filter("info"); }

  // The sets live in fixture members rather than locals, so the pointers stored in FaceStepInput
  // point at objects that last for the whole test. No jersey number is passed, and the jersey map
  // stays empty, so the boost never applies.
  FaceDecision decide(const std::vector<Reference>& all, const std::vector<Reference>& headshots,
                      const std::vector<float>& face, MatchThresholds t) {
    all_ = ReferenceSet(all);
    headshots_ = ReferenceSet(headshots);
    FaceStepInput in;
    in.thresholds = t;
    in.references = &all_;
    in.headshots = &headshots_;
    in.jerseys = &jerseys_;
    return decide_face(face, std::nullopt, in);
  }

  ReferenceSet all_, headshots_;
  JerseyMap jerseys_;
};

TEST_F(Guardrail, HoldsAnApprovalOnlyAnAlternateSupports) {
  const float x = unit2_y(0.30f);  // the face is (x, 0.30): x ≈ 0.954 to the alternate
  auto face = axis(0, x);
  face[1] = 0.30f;
  const Reference alternate{100, 42, axis(0)};
  const Reference headshot{101, 42, axis(1)};
  testing::LogCapture log(kMatchLogTarget);
  // Against the alternate, the face scores about 0.954, above auto 0.85. The headshots alone give
  // 0.30, below match 0.65. So the approval is held at borderline, with the confidence lowered to
  // the match threshold, 0.65.
  const auto d = decide({alternate, headshot}, {headshot}, face, {0.85f, 0.65f});
  EXPECT_EQ(d.match_source, "auto");
  EXPECT_EQ(d.cascade(), "borderline");
  EXPECT_EQ(d.subject_id, 42);
  // The held confidence is the match threshold itself, not either score.
  EXPECT_EQ(d.confidence, 0.65f);
  EXPECT_EQ(d.top_similarity, 0.65f);
  EXPECT_TRUE(d.held_by_guardrail);
  EXPECT_TRUE(log.has_line(
      "info ref-guardrail: held reference-driven auto (subject Some(42)) in Review — headshots "
      "alone scored unmatched (conf 0.650)"))
      << log.text();
}

// The face equals the alternate, so subject 42 always leads at 1.0. What the headshots score for
// 42 decides the outcome. At auto or above, the approval stands at 1.0. In the review band, that
// headshot score becomes the held confidence. With no headshot for 42, the confidence falls back
// to the match threshold, 0.65.
TEST_F(Guardrail, KeepsAReviewBandHeadshotScoreAndLetsSupportedApprovalsStand) {
  const Reference alt42{100, 42, axis(0)};
  const auto face = axis(0);
  struct Case {
    const char* what;
    std::vector<Reference> headshots;
    std::string source;
    float confidence;
    bool held;
  };
  for (const auto& c : std::vector<Case>{
           {"headshots agree at auto", {{101, 42, unit2(0.9f)}}, "auto_approved", 1.0f, false},
           {"headshot score in the review band is kept",
            {{101, 42, unit2(0.7f)}},
            "auto",
            0.7f,
            true},
           {"headshot score exactly at match is kept",
            {{101, 42, unit2(0.65f)}},
            "auto",
            0.65f,
            true},
           {"another subject leads the headshots at auto",
            {{101, 42, unit2(0.7f)}, {102, 7, unit2(0.9f)}},
            "auto",
            0.7f,
            true},
           {"no headshot for the subject", {{102, 7, unit2(0.9f)}}, "auto", 0.65f, true},
           {"no headshots at all", {}, "auto", 0.65f, true},
       }) {
    std::vector<Reference> all = {alt42};
    // The headshots are also part of the full set. Their scores stay below the alternate's 1.0, so
    // subject 42 still leads overall.
    all.insert(all.end(), c.headshots.begin(), c.headshots.end());
    const auto d = decide(all, c.headshots, face, {0.85f, 0.65f});
    EXPECT_EQ(d.subject_id, 42) << c.what;
    EXPECT_EQ(d.match_source, c.source) << c.what;
    EXPECT_EQ(d.confidence, c.confidence) << c.what;
    EXPECT_EQ(d.top_similarity, c.confidence) << c.what;
    EXPECT_EQ(d.held_by_guardrail, c.held) << c.what;
  }
}

// Two picks agree when they name the same subject, whatever their bands. They also agree when both
// are unmatched, even with different subjects. An unmatched pick never agrees with a matched one,
// even for the same subject.
TEST(ShadowValues, AgreeWhenBothPickTheSameSubjectOrBothPickNone) {
  auto pick = [](std::optional<std::int64_t> subject, const char* source) {
    ShadowPick p;
    p.subject_id = subject;
    // Only a pick that names a subject carries a score and an embedding id.
    if (subject) p.score = 0.5f, p.embedding_id = 1;
    p.source = source;
    return p;
  };
  struct Case {
    const char* what;
    ShadowPick old_pick, new_pick;
    bool agree;
  };
  for (const auto& c : std::vector<Case>{
           {"both empty", pick({}, "unmatched"), pick({}, "unmatched"), true},
           {"both unmatched, other subjects", pick(1, "unmatched"), pick(2, "unmatched"), true},
           {"empty and unmatched", pick({}, "unmatched"), pick(2, "unmatched"), true},
           {"same subject, other bands", pick(1, "auto"), pick(1, "auto_approved"), true},
           {"other subjects", pick(1, "auto"), pick(2, "auto"), false},
           {"old none, new picks", pick(1, "unmatched"), pick(1, "auto"), false},
           {"old picks, new empty", pick(1, "auto_approved"), pick({}, "unmatched"), false},
       }) {
    EXPECT_EQ((ShadowValues{c.old_pick, c.new_pick}.agree()), c.agree) << c.what;
  }
}

// The rows a face leaves, on a real migrated database with foreign keys on.
class FaceRows : public ::testing::Test {
 protected:
  // Seeds the rows the face rows point at: organization 1, subjects 42 and 43, job 5 and photo 8.
  // With foreign keys on, the inserts further down need them.
  void SetUp() override {
    pool_ = db::DbPool::open(dir_ / "app.db");
    auto w = pool_->writer();
    w->exec("INSERT INTO organizations (id, name) VALUES (1, 'North High')");
    w->exec(
        "INSERT INTO subjects (id, external_id, display_name, organization_id) VALUES "
        "(42, 'S42', 'Ada', 1), (43, 'S43', 'Ben', 1)");
    w->exec(
        "INSERT INTO jobs (id, external_id, name, organization_id) VALUES (5, 'J5', 'Game', 1)");
    w->exec("INSERT INTO job_photos (id, job_id, file_path) VALUES (8, 5, '/p/a.jpg')");
  }

  // The box and score are binary fractions, so they are stored exactly and read back as "0.125",
  // "0.25" and so on.
  static LocalFace face(std::vector<float> embedding, std::optional<std::string> jersey = {}) {
    LocalFace f;
    f.bbox_x = 0.125, f.bbox_y = 0.25, f.bbox_w = 0.375, f.bbox_h = 0.5;
    f.score = 0.875;
    f.embedding = std::move(embedding);
    f.jersey = std::move(jersey);
    return f;
  }

  // Returns the first result row as text, with NULL shown as "<null>". It returns an empty vector
  // when there is no row.
  std::vector<std::string> row(const std::string& sql) {
    auto w = pool_->writer();
    SQLite::Statement q(*w, sql);
    std::vector<std::string> out;
    if (!q.executeStep()) return out;
    for (int i = 0; i < q.getColumnCount(); ++i) {
      out.push_back(q.getColumn(i).isNull() ? "<null>" : q.getColumn(i).getString());
    }
    return out;
  }
  std::int64_t count(const std::string& sql) {
    auto w = pool_->writer();
    return w->execAndGet(sql).getInt64();
  }

  testing::TempDir dir_;
  std::shared_ptr<db::DbPool> pool_;
};

// The face scores 0.5 against subject 42. Its number "12" matches, so it is boosted to 0.65, which
// clears match 0.25 but stays below auto 0.85, giving auto/borderline.
TEST_F(FaceRows, AFaceRowWithItsThirteenColumnsAndTheDefaultsOfTheRest) {
  const ReferenceSet refs(std::vector<Reference>{{7, 42, axis(0)}});
  const JerseyMap jerseys = {{42, "12"}};
  FaceStepInput in;
  in.job_id = 5;
  in.photo_id = 8;
  in.thresholds = {0.85f, 0.25f};
  in.references = &refs;
  in.jerseys = &jerseys;

  const auto f = face(unit2(0.5f), "12");
  std::optional<FaceOutcome> out;
  {
    auto w = pool_->writer();
    // The braces release this writer before the row and count helpers ask the pool for one.
    out = run_face_step(*w, in, f);
  }
  ASSERT_TRUE(out);
  EXPECT_EQ(row("SELECT id, photo_id, bbox_x, bbox_y, bbox_w, bbox_h, quality, "
                "matched_subject_id, match_source, ocr_number, match_source_cascade, engine, "
                "aws_person_subject_id, aws_similarity, aws_external_id FROM face_detections"),
            (std::vector<std::string>{std::to_string(out->detection_id), "8", "0.125", "0.25",
                                      "0.375", "0.5", "0.875", "42", "auto", "12", "borderline",
                                      "auraface", "<null>", "<null>", "<null>"}));
  {
    auto w = pool_->writer();
    SQLite::Statement q(*w,
                        "SELECT embedding, match_confidence, adaface_top_similarity FROM "
                        "face_detections");
    ASSERT_TRUE(q.executeStep());
    const auto blob = embedding_to_blob(f.embedding);
    // 2048 bytes is 512 floats of four bytes each.
    ASSERT_EQ(q.getColumn(0).getBytes(), 2048);
    EXPECT_EQ(std::memcmp(q.getColumn(0).getBlob(), blob.data(), blob.size()), 0);
    EXPECT_EQ(static_cast<float>(q.getColumn(1).getDouble()), 0.5f + 0.15f);
    EXPECT_EQ(static_cast<float>(q.getColumn(2).getDouble()), 0.5f + 0.15f);
  }
  // No headshot set was given, so no shadow row is written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_shadow_log"), 0);

  // No references: no subject, no confidence, top similarity 0.
  const ReferenceSet none;
  in.references = &none;
  {
    auto w = pool_->writer();
    // No jersey is given, so ocr_number stays NULL. With no candidate, the stored top similarity
    // is 0.
    run_face_step(*w, in, face(axis(1)));
  }
  EXPECT_EQ(
      row("SELECT matched_subject_id, match_confidence, match_source, ocr_number, "
          "match_source_cascade, adaface_top_similarity FROM face_detections ORDER BY id "
          "DESC"),
      (std::vector<std::string>{"<null>", "<null>", "unmatched", "<null>", "below_floor", "0.0"}));

  // A filtered face leaves nothing; a face that cannot be encoded fails the step.
  in.thresholds.quality = 0.9f;
  {
    auto w = pool_->writer();
    // Quality 0.875 is below 0.9, so the face is filtered. No outcome is returned and no row is
    // written.
    EXPECT_FALSE(run_face_step(*w, in, face(axis(1))));
    in.thresholds.quality = 0;
    // 511 values instead of 512 cannot be encoded, and the step throws instead of writing a row.
    auto bad = face(std::vector<float>(511, 0.1f));
    EXPECT_THROW(run_face_step(*w, in, bad), Error);
  }
  // Only the two faces stored earlier remain: the filtered face and the failed face left nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_detections"), 2);
}

// The old pick comes from the headshots alone: subject 43 at 0.3, which is unmatched. The new pick
// uses every reference: subject 42 at 1.0, auto_approved. They disagree, so agree is 0.
TEST_F(FaceRows, ShadowRowWithTheExperimentOn) {
  const Reference alternate{7, 42, axis(0)};
  const Reference headshot{9, 43, unit2(0.3f)};
  const ReferenceSet all(std::vector<Reference>{alternate, headshot});
  const ReferenceSet headshots(std::vector<Reference>{headshot});
  FaceStepInput in;
  in.job_id = 5;
  in.photo_id = 8;
  in.thresholds = {0.85f, 0.65f};
  in.references = &all;
  in.headshots = &headshots;
  std::optional<FaceOutcome> first, second;
  {
    auto w = pool_->writer();
    first = run_face_step(*w, in, face(axis(0)));
    const ReferenceSet empty;
    in.headshots = &empty;
    // axis(5) scores 0 against every reference. The tie goes to the lower subject, 42, which is
    // unmatched. The empty headshot list leaves the old values NULL, and both picks being
    // unmatched makes them agree.
    second = run_face_step(*w, in, face(axis(5)));
  }
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->decision.match_source, "auto");  // held: headshots alone do not support 42
  const std::string cols =
      "SELECT job_id, photo_id, detection_id, old_subject_id, old_source, old_embedding_id, "
      "new_subject_id, new_score, new_source, agree FROM match_shadow_log ";
  EXPECT_EQ(row(cols + "ORDER BY id"),
            (std::vector<std::string>{"5", "8", std::to_string(first->detection_id), "43",
                                      "unmatched", "9", "42", "1.0", "auto_approved", "0"}));
  // The stored old score is the float 0.3f widened to double, not the double 0.3.
  EXPECT_EQ(
      pool_->writer()->execAndGet("SELECT old_score FROM match_shadow_log ORDER BY id").getDouble(),
      static_cast<double>(0.3f));
  // Empty headshot list: old values NULL, source unmatched; the new pick is unmatched too.
  EXPECT_EQ(row(cols + "ORDER BY id DESC"),
            (std::vector<std::string>{"5", "8", std::to_string(second->detection_id), "<null>",
                                      "unmatched", "<null>", "42", "0.0", "unmatched", "1"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_shadow_log WHERE old_score IS NULL"), 1);
}

// axis(0) matches subject 42 and axis(1) matches subject 43. Deleting subject 42 keeps its face
// row but clears the subject on it, and it removes that subject's photo_subjects rows. Deleting
// the photo then removes every row that hangs off it.
TEST_F(FaceRows, DeletingASubjectOrAPhotoCascades) {
  const ReferenceSet refs(std::vector<Reference>{{7, 42, axis(0)}, {8, 43, axis(1)}});
  FaceStepInput in;
  in.job_id = 5;
  in.photo_id = 8;
  in.thresholds = {0.85f, 0.25f};
  in.references = &refs;
  {
    auto w = pool_->writer();
    run_face_step(*w, in, face(axis(0)));
    run_face_step(*w, in, face(axis(1)));
    w->exec(
        "INSERT INTO photo_subjects (photo_id, subject_id, source) VALUES (8, 42, "
        "'auto_approved'), (8, 43, 'auto_approved')");
    w->exec("DELETE FROM subjects WHERE id = 42");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_detections"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_detections WHERE matched_subject_id IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_subjects WHERE subject_id = 42"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_subjects WHERE subject_id = 43"), 1);

  pool_->writer()->exec("DELETE FROM job_photos WHERE id = 8");
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_detections"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_subjects"), 0);
}

}  // namespace
}  // namespace tessary::face
