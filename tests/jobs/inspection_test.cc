// The subjects nearest to one stored face, through the dispatcher on the real migrated
// database, with hand-made 512-float embeddings whose cosines are exact (unit vectors,
// scaled copies, an all-zero vector) or known to a few ulps.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "face/embedding.h"
#include "jobs/jobs_fixture.h"

namespace tessary::testing {
namespace {

using Floats = std::vector<float>;
using Bytes = std::vector<std::uint8_t>;

// Unit vector i scaled by `k`, plus unit vector j scaled by `l` when j is given.
Floats vec(int i, float k = 1, int j = -1, float l = 1) {
  // A zero vector of `face::kEmbeddingDims` floats. `i` and `j` must be below that size.
  Floats v(face::kEmbeddingDims, 0.0f);
  v[static_cast<size_t>(i)] = k;
  // `+=` lets `i == j` add up. For example, `vec(0,1,1)` is e0+e1, whose cosine with e0 is 1/√2,
  // and `vec(0,1,1,2)` is e0+2·e1, whose cosine is 1/√5.
  if (j >= 0) v[static_cast<size_t>(j)] += l;
  return v;
}
Bytes blob(const Floats& v) {
  // The stored form is the form the command decodes. A wrong length is reported as "embedding BLOB
  // is N bytes, expected 2048".
  return face::embedding_to_blob(v);
}

class Inspection : public JobsTest {
 protected:
  // Each test gets one organization, one job and one photo. Every detection goes on `photo_id`.
  void SetUp() override {
    o = org("North");
    photo_id = photo(insert("INSERT INTO jobs (external_id, name, organization_id) VALUES "
                            "('J1', 'J1', " +
                            std::to_string(o) + ")"),
                     "/s/1.jpg");
  }

  std::int64_t person(const std::string& ext, const std::string& name, int staff = 0) {
    return insert(
        "INSERT INTO subjects (external_id, display_name, organization_id, is_staff) "
        "VALUES ('" +
        ext + "', '" + name + "', " + std::to_string(o) + ", " + std::to_string(staff) + ")");
  }
  // The model version defaults to one value. The `older_model_v1` row in the first test is still
  // compared, so the version does not filter references.
  std::int64_t reference(std::int64_t subject_id, const Bytes& b,
                         const std::string& version = "adaface_ir101_ft_v2") {
    // The statement and `getLastInsertRowid` run on the same writer connection, so the id returned
    // is this insert's.
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "INSERT INTO face_embeddings (subject_id, embedding, source_image_path, "
                        "model_version) VALUES (?1, ?2, 'h.jpg', ?3)");
    q.bind(1, subject_id);
    // The blob is bound with its own size and is not checked, so short or long blobs can be stored
    // to make corrupt references.
    q.bind(2, b.data(), static_cast<int>(b.size()));
    q.bind(3, version);
    q.exec();
    return w->getLastInsertRowid();
  }
  // `subject` and `conf` are spliced in as SQL text, so callers can pass "NULL".
  std::int64_t detection(const Bytes& b, const std::string& subject, const std::string& conf) {
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "INSERT INTO face_detections (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, "
                        "embedding, matched_subject_id, match_confidence, match_source) VALUES "
                        "(?1, 1, 2, 3, 4, ?2, " +
                            subject + ", " + conf + ", 'auto')");
    q.bind(1, photo_id);
    q.bind(2, b.data(), static_cast<int>(b.size()));
    q.exec();
    return w->getLastInsertRowid();
  }
  // A reference left behind by a subject deleted while foreign keys were not enforced.
  std::int64_t orphan_reference(const Bytes& b) {
    const auto s = person("GONE", "Gone");
    const auto id = reference(s, b);
    // With foreign keys off, deleting the subject leaves its reference row behind. Keys are turned
    // on again for the rest of the test.
    exec("PRAGMA foreign_keys = OFF");
    exec("DELETE FROM subjects WHERE id = " + std::to_string(s));
    exec("PRAGMA foreign_keys = ON");
    return id;
  }

  // `top_k` discarded: the key is left out.
  ipc::Json inspect(std::int64_t detection_id,
                    const ipc::Json& top_k = ipc::Json(ipc::Json::value_t::discarded)) {
    ipc::Json args{{"detectionId", detection_id}};
    // The key is left out only when `top_k` is discarded, so "absent" and "null" are different
    // requests.
    if (!top_k.is_discarded()) args["topK"] = top_k;
    return ok("processing_inspect_detection", args);
  }
  static std::vector<std::int64_t> subjects_of(const ipc::Json& result) {
    std::vector<std::int64_t> out;
    // The subject ids in the order the candidates are listed.
    for (const auto& c : result["candidates"]) out.push_back(c["subject_id"].get<std::int64_t>());
    return out;
  }

  std::int64_t o = 0, photo_id = 0;
};

TEST_F(Inspection, BestReferencePerSubjectRankedWithNames) {
  // Erin is made before Cleo, so her id is lower though her reference is read later.
  const auto ann = person("A-1", "Ann");
  const auto ben = person("B-1", "Ben");
  const auto erin = person("E-1", "Erin");
  const auto cleo = person("C-1", "Cleo", 1);
  // The query is 2·e0.
  reference(ann, blob(vec(1)));                             // orthogonal: 0
  // Ann has three references. Only her best one is listed, and of the two scoring 1 the one read
  // first wins, so `ann_best` is reported and the 5·e0 row is not.
  const auto ann_best = reference(ann, blob(vec(0)));       // 1, read first
  reference(ann, blob(vec(0, 5)), "older_model_v1");        // 1 again: the tie keeps the first
  const auto ben_ref = reference(ben, blob(vec(0, 1, 1)));  // 1/√2
  const auto cleo_ref = reference(cleo, blob(Floats(face::kEmbeddingDims, 0.0f)));  // 0
  // This reference has no subject row. It is listed with placeholder names and `is_staff` false.
  const auto gone_ref = orphan_reference(blob(vec(0, 1, 1, 2)));                    // 1/√5
  const auto erin_ref = reference(erin, blob(vec(3, 7)));                           // 0
  // The query 2·e0 checks that the score is a cosine and does not depend on length. The stored
  // match is Ben at 0.61.
  const auto d = detection(blob(vec(0, 2)), std::to_string(ben), "0.61");

  const auto r = inspect(d);
  EXPECT_EQ(r["detection_id"], d);
  EXPECT_EQ(r["original_match_subject_id"], ben);
  EXPECT_EQ(r["original_match_score"], 0.61);
  // Five candidates, one per subject plus the orphan reference. The all-zero reference scores 0
  // rather than failing.
  ASSERT_EQ(r["candidates"].size(), 5u);
  EXPECT_EQ(r["candidates"][0], (ipc::Json{{"rank", 1},
                                           {"subject_id", ann},
                                           {"subject_external_id", "A-1"},
                                           {"subject_display_name", "Ann"},
                                           {"embedding_id", ann_best},
                                           {"score", 1.0},
                                           {"is_staff", false},
                                           {"is_original_match", false}}));
  const auto& second = r["candidates"][1];
  EXPECT_EQ(second["subject_id"], ben);
  EXPECT_EQ(second["embedding_id"], ben_ref);
  // 1/√2 is not exact in floating point, hence the tolerance.
  EXPECT_NEAR(second["score"].get<double>(), 0.70710678, 1e-6);
  EXPECT_EQ(second["is_original_match"], true);
  const auto& third = r["candidates"][2];
  EXPECT_EQ(third["embedding_id"], gone_ref);
  EXPECT_NEAR(third["score"].get<double>(), 0.4472136, 1e-6);
  EXPECT_EQ(third["subject_display_name"], "(deleted)");
  EXPECT_EQ(third["subject_external_id"], "—");
  EXPECT_EQ(third["is_staff"], false);
  // Equal scores of 0 (an orthogonal and an all-zero reference) list by subject id.
  EXPECT_EQ(r["candidates"][3]["embedding_id"], erin_ref);
  EXPECT_EQ(r["candidates"][3]["score"], 0.0);
  EXPECT_EQ(r["candidates"][4]["embedding_id"], cleo_ref);
  EXPECT_EQ(r["candidates"][4]["score"], 0.0);
  EXPECT_EQ(r["candidates"][4]["is_staff"], true);
  // Ranks are 1-based positions in the sorted list.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(r["candidates"][i]["rank"], i + 1);

  const struct {
    const char* name;
    ipc::Json top_k;  // discarded: the key is absent
    size_t expected;
  } cases[] = {
      {"absent", ipc::Json(ipc::Json::value_t::discarded), 5},
      {"null", nullptr, 5},
      {"zero", 0, 0},
      {"two", 2, 2},
      {"more than the subjects", 100, 5},
  };
  // A `topK` of 0 still gives an empty array. A `topK` above the number of subjects caps at 5, and
  // null or absent keeps all 5 here.
  for (const auto& c : cases) {
    const auto got = inspect(d, c.top_k);
    EXPECT_EQ(got["candidates"].size(), c.expected) << c.name;
    EXPECT_TRUE(got["candidates"].is_array()) << c.name;
    if (c.expected >= 2) {
      EXPECT_EQ(got["candidates"][1]["subject_id"], ben) << c.name;
    }
  }
  // A negative, fractional or string `topK` is refused with the argument-error prefix.
  for (const ipc::Json& bad : {ipc::Json(-1), ipc::Json(1.5), ipc::Json("3")}) {
    EXPECT_EQ(error("processing_inspect_detection", {{"detectionId", d}, {"topK", bad}})
                  .rfind("invalid args `topK` for command `processing_inspect_detection`", 0),
              0u)
        << bad;
  }
}

TEST_F(Inspection, DefaultIsTenOfEqualScoresBySubjectId) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(person("P" + std::to_string(i), "P"));
  // Read in reverse id order; every score is exactly 1.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) reference(*it, blob(vec(0, 3)));
  const auto d = detection(blob(vec(0)), "NULL", "NULL");
  const auto r = inspect(d);
  // All twelve scores tie at 1 and the references were read in reverse. The first ten ids in
  // ascending order show both the default limit and the tie order by subject id.
  EXPECT_EQ(subjects_of(r), std::vector<std::int64_t>(ids.begin(), ids.begin() + 10));
  // A detection with NULL subject and confidence reports both fields as null, and no candidate is
  // flagged as the original match.
  EXPECT_EQ(r["original_match_subject_id"], nullptr);
  EXPECT_EQ(r["original_match_score"], nullptr);
  for (const auto& c : r["candidates"]) EXPECT_EQ(c["is_original_match"], false);
}

TEST_F(Inspection, EmptyReferenceTableKeepsTheMatchFields) {
  const auto ann = person("A-1", "Ann");
  const auto d = detection(blob(vec(0)), std::to_string(ann), "NULL");
  // With no references the detection's own match fields are still returned, next to an empty
  // array.
  EXPECT_EQ(inspect(d), (ipc::Json{{"detection_id", d},
                                   {"original_match_subject_id", ann},
                                   {"original_match_score", nullptr},
                                   {"candidates", ipc::Json::array()}}));
}

TEST_F(Inspection, Failures) {
  const auto ann = person("A-1", "Ann");
  const auto ben = person("B-1", "Ben");
  // One byte short of the 2048 a valid blob has.
  const Bytes short_blob(2047, 0);
  const auto good = detection(blob(vec(0)), "NULL", "NULL");
  const auto short_detection = detection(short_blob, "NULL", "NULL");

  // An unknown detection id surfaces the database library's no-rows message.
  EXPECT_EQ(error("processing_inspect_detection", {{"detectionId", 999}}),
            "Query returned no rows");
  // The detection's own embedding is length-checked before any reference is read.
  EXPECT_EQ(error("processing_inspect_detection", {{"detectionId", short_detection}}),
            "embedding BLOB is 2047 bytes, expected 2048");

  // A corrupt reference fails the command wherever it is read, naming the first one.
  reference(ann, blob(vec(0)));
  const auto first_bad = reference(ben, short_blob);
  reference(ann, blob(vec(1)));
  const std::string expected = "embedding " + std::to_string(first_bad) + " for subject " +
                               std::to_string(ben) +
                               " is corrupt: embedding BLOB is 2047 bytes, expected 2048";
  // Even with `topK` 0 the corrupt reference fails the command, so references are checked before
  // the list is cut.
  EXPECT_EQ(error("processing_inspect_detection", {{"detectionId", good}, {"topK", 0}}), expected);
  reference(ann, Bytes(2049, 0));  // a later corrupt row is not reached
  EXPECT_EQ(error("processing_inspect_detection", {{"detectionId", good}}), expected);
  // With the 2047-byte row gone, the 2049-byte one is now the first corrupt reference reached.
  exec("DELETE FROM face_embeddings WHERE id = " + std::to_string(first_bad));
  EXPECT_NE(error("processing_inspect_detection", {{"detectionId", good}})
                .find("is corrupt: embedding BLOB is 2049 bytes, expected 2048"),
            std::string::npos);
  exec("DELETE FROM face_embeddings WHERE length(embedding) != 2048");
  // Ben's only reference was corrupt, so after the cleanup only Ann remains.
  EXPECT_EQ(subjects_of(inspect(good)), (std::vector<std::int64_t>{ann}));

  // Ann's two valid references are all that is left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_embeddings"), 2);
}

}  // namespace
}  // namespace tessary::testing
