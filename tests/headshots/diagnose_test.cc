// Subject diagnosis through the command table: each stored reference's status, message and
// self-match score, under each engine.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "face/embedding.h"
#include "face/local/pipeline.h"
#include "headshot_fixture.h"
#include "ipc/json_number.h"

namespace tessary::processing {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 3> kBlue = {60, 120, 200};

// A vector whose similarity with `e` (unit length) is exactly 0.9 in single precision, by the
// one cosine the system uses.
std::vector<float> at_point_nine(const std::vector<float>& e) {
  // A direction orthogonal to e: the first basis vector without its part along e.
  std::vector<double> u(e.size());
  // Gram-Schmidt step: since e has unit length, subtracting e[0]·e from the first basis vector
  // removes its part along e, leaving u orthogonal to e; e must not lie along that basis vector,
  // or u and its norm are zero.
  for (std::size_t i = 0; i < e.size(); ++i) u[i] = (i == 0 ? 1.0 : 0.0) - e[0] * e[i];
  double norm = 0;
  for (double v : u) norm += v * v;
  // The norm is applied at each component of s below, so u/norm is a unit vector.
  norm = std::sqrt(norm);
  // s = a·e + t·u has similarity a / sqrt(a² + t²): exactly 0.9 at t = a·t0. Single
  // precision lands near it, with coarse steps, so nearby pairs (a, t) are tried until one
  // gives 0.9 exactly.
  const double t0 = std::sqrt(1 / 0.81 - 1);
  // The search tries 200 values of a, each 3e-8 apart, against 601 relative nudges of t, each 2e-9
  // apart: at most 120,600 candidates. At a = 1 the start is t ≈ 0.4843, giving 1 / sqrt(1 +
  // 0.2346) = 1 / 1.1111 = 0.9.
  for (int j = 0; j < 200; ++j) {
    const double a = 1 + j * 3e-8;
    for (int k = -300; k <= 300; ++k) {
      const double t = a * t0 * (1 + k * 2e-9);
      std::vector<float> s(e.size());
      for (std::size_t i = 0; i < e.size(); ++i) {
        s[i] = static_cast<float>(a * e[i] + t * u[i] / norm);
      }
      // Exact float equality through the same cosine routine means a reference built from this
      // vector reports a self-match of exactly 0.9.
      if (face::cosine_similarity(s, e) == 0.9f) return s;
    }
  }
  // A non-fatal failure; returning e itself has similarity 1, so later 0.9 expectations fail as
  // well instead of passing by accident.
  ADD_FAILURE() << "no vector at exactly 0.9";
  return e;
}

class Diagnose : public Headshots {
 protected:
  // Subjects 7 and 8 share organization 1. References for 8 exist only to show they stay out of
  // subject 7's diagnosis.
  void SetUp() override {
    Headshots::SetUp();
    auto w = db().writer();
    w->exec(
        "INSERT INTO subjects (id, external_id, display_name, organization_id) VALUES "
        "(7, 'D-7', 'Dee', 1), (8, 'D-8', 'Other', 1)");
  }

  // Inserts one face_embeddings row with a fixed quality of 0.5. An empty optional binds SQL NULL
  // for source_image_path. The returned rowid is what the result's embedding_id must equal.
  std::int64_t reference(std::int64_t subject_id, std::optional<std::string> source,
                         const std::vector<std::uint8_t>& blob,
                         const std::string& version = "adaface_ir101_ft_v2") {
    auto w = db().writer();
    SQLite::Statement s(*w,
                        "INSERT INTO face_embeddings (subject_id, embedding, source_image_path, "
                        "quality_score, model_version) VALUES (?1, ?2, ?3, 0.5, ?4)");
    s.bind(1, subject_id);
    s.bind(2, blob.data(), static_cast<int>(blob.size()));
    if (source) {
      s.bind(3, *source);
    } else {
      s.bind(3);
    }
    s.bind(4, version);
    s.exec();
    return w->getLastInsertRowid();
  }

  // The subject id travels under the key subjectId. The reply uses snake_case keys.
  ipc::Json diagnose(std::int64_t subject_id) {
    return ok("processing_diagnose_subject", {{"subjectId", subject_id}});
  }

  // The embedding the engine gives the only face of `path`.
  std::vector<float> fresh(const std::string& path, std::size_t face = 0) {
    // EXPECT, not ASSERT, lets the test go on. The fallback is 512 zero floats, the 2048-byte size
    // a stored BLOB must have.
    const auto out = face::embed_subject_headshot(*app().engine, path, true);
    EXPECT_GT(out.faces.size(), face);
    return out.faces.size() > face ? out.faces[face].embedding : std::vector<float>(512, 0);
  }
};

// One subject's references of every kind, examined without an engine and with the
// red-cell engine; the statuses come in the order the checks are made.
TEST_F(Diagnose, StatusesUnderEachEngine) {
  app().engine = make_red_cell_engine(std::nullopt);
  const auto face_png = write("face.png", portrait_png(kBlue, true));
  const auto blank_png = write("blank.png", portrait_png(kBlue, false));
  const auto junk = write("junk.png", "not an image");
  // Storing a vector at 0.9 to the freshly detected face makes the one matched row report a
  // self-match of exactly 0.9.
  const auto good = face::embedding_to_blob(at_point_nine(fresh(face_png)));
  // One byte short of 512 × 4 = 2048, which yields the corrupt-BLOB message.
  const std::vector<std::uint8_t> short_blob(2047, 0);

  struct Row {
    std::optional<std::string> source;
    std::vector<std::uint8_t> blob;
    std::string version = "adaface_ir101_ft_v2";
  };
  // Each row drives a different outcome: NULL and empty source give missing_path, and the
  // alternate marker and an absent file give file_missing. The 2047-byte BLOB is corrupt, the
  // other model version still goes to re-detection, and the blank and junk images fail that
  // re-detection in different ways.
  const std::vector<Row> rows = {
      {std::nullopt, good},
      {"", good},
      {"alternate:detection_id=4", good},
      {(files_ / "gone.png").string(), good},
      {face_png, short_blob},
      {face_png, good, "older_recogniser_v1"},
      {blank_png, good},
      {junk, good},
  };
  std::vector<std::int64_t> ids;
  for (const auto& r : rows) ids.push_back(reference(7, r.source, r.blob, r.version));
  // Same file and BLOB under subject 8; embedding_count must still be 8.
  reference(8, face_png, good);

  const std::string missing_path =
      "No source_image_path stored — this embedding was added without a file reference (legacy "
      "data?).";
  const std::string file_missing = "Source file no longer exists on disk.";
  const std::string corrupt =
      "stored embedding corrupt: embedding BLOB is 2047 bytes, expected 2048";
  const std::string no_engine =
      "re-detect failed: Local engine unavailable — detection requires the on-device models";
  struct Expected {
    std::string status;
    std::string message;  // "" for null; a prefix when it ends in "…"
  };
  struct Case {
    const char* name;
    bool engine;
    std::vector<Expected> rows;
    const char* avg;  // as written
  };
  // The first five rows match across both cases, so those checks run before any engine is needed.
  // avg is "null" with no matched row and "0.9" with one.
  const std::vector<Case> cases = {
      {"no engine",
       false,
       {{"missing_path", missing_path},
        {"missing_path", missing_path},
        {"file_missing", file_missing},
        {"file_missing", file_missing},
        {"error", corrupt},
        {"error", no_engine},
        {"error", no_engine},
        {"error", no_engine}},
       "null"},
      {"red-cell engine",
       true,
       {{"missing_path", missing_path},
        {"missing_path", missing_path},
        {"file_missing", file_missing},
        {"file_missing", file_missing},
        {"error", corrupt},
        {"matched", ""},
        {"no_face", "AuraFace found no face in the source image this time."},
        {"error", "re-detect failed: decoding image: …"}},
       "0.9"},
  };
  // Kept so each case can restore or withhold the same engine.
  const auto engine = app().engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app().engine = c.engine ? engine : nullptr;
    const ipc::Json d = diagnose(7);
    EXPECT_EQ(d["subject_id"], 7);
    EXPECT_EQ(d["embedding_count"], rows.size());
    // Compared as dumped text, so null and 0.9 are checked exactly as serialised.
    EXPECT_EQ(d["avg_self_match"].dump(), c.avg);
    ASSERT_EQ(d["rows"].size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      const ipc::Json& r = d["rows"][i];
      const Expected& x = c.rows[i];
      EXPECT_EQ(r["embedding_id"], ids[i]);
      // A NULL source comes back as JSON null, not as an empty string.
      EXPECT_EQ(r["source_image_path"], rows[i].source ? ipc::Json(*rows[i].source) : ipc::Json());
      EXPECT_EQ(r["status"], x.status);
      if (x.message.empty()) {
        EXPECT_TRUE(r["error_message"].is_null()) << r;
      } else if (x.message.ends_with("…")) {
        // "…" is three bytes in UTF-8, so its byte length is taken rather than assuming 1.
        const std::string prefix = x.message.substr(0, x.message.size() - std::string("…").size());
        EXPECT_TRUE(r["error_message"].get<std::string>().starts_with(prefix)) << r;
      } else {
        EXPECT_EQ(r["error_message"], x.message);
      }
      if (x.status == "matched") {
        // Dumping the whole row pins every key, its order and each value at once.
        EXPECT_EQ(r.dump(), ipc::Json({{"embedding_id", ids[i]},
                                       {"source_image_path", face_png},
                                       {"status", "matched"},
                                       {"self_match_score", 0.9},
                                       {"redetect_quality", 0.99609375},
                                       {"error_message", nullptr}})
                                .dump());
      } else {
        // Only matched rows carry a score and a quality; every other status leaves both null.
        EXPECT_TRUE(r["self_match_score"].is_null());
        EXPECT_TRUE(r["redetect_quality"].is_null());
      }
    }
  }
}

// Of two faces with the same score the later one is compared; a raw source is re-detected
// through its preview; the mean covers the matched rows.
TEST_F(Diagnose, ComparesTheLaterOfEqualFacesAndReadsRawThroughThePreview) {
  // Two faces with the same 0.8 score at different positions: the tie decides which one is
  // compared.
  app().engine =
      make_engine({face_at(8, 19, 19, 0.8f, 100, 100), face_at(16, 28, 9, 0.8f, 400, 100)});
  const auto two = write("two.png", headshot_bytes(".png"));
  const auto earlier = fresh(two, 0), later = fresh(two, 1);
  // If the two embeddings were equal, the tie-break could not be observed.
  ASSERT_NE(earlier, later);
  const fs::path dng = write_linear_dng(files_ / "DSC_0002.dng");
  reference(7, two, face::embedding_to_blob(earlier));
  reference(7, dng.string(), face::embedding_to_blob(earlier));

  const ipc::Json d = diagnose(7);
  ASSERT_EQ(d["rows"].size(), 2u);
  const float score = face::cosine_similarity(earlier, later);
  // Comparing against the earlier face would score about 1, so a score below 0.99 shows the later
  // face was used.
  ASSERT_LT(score, 0.99f);
  EXPECT_EQ(d["rows"][0]["status"], "matched") << d;
  EXPECT_EQ(d["rows"][0]["self_match_score"], ipc::json_number(score));
  // The expected value is the 0.8f detection score widened to double.
  EXPECT_DOUBLE_EQ(d["rows"][0]["redetect_quality"].get<double>(), static_cast<double>(0.8f));
  EXPECT_EQ(d["rows"][1]["status"], "matched") << d;
  // The raw file's score is read back, not predicted; only its part in the mean is checked.
  const float raw_score = d["rows"][1]["self_match_score"].get<float>();
  // The mean goes through json_number, matching how the reply encodes it.
  EXPECT_EQ(d["avg_self_match"], ipc::json_number((score + raw_score) / 2));
}

TEST_F(Diagnose, SubjectWithoutReferencesGivesAnEmptyResult) {
  // With no references, no engine is needed and avg_self_match is null.
  app().engine = nullptr;
  EXPECT_EQ(diagnose(7).dump(),
            R"({"subject_id":7,"embedding_count":0,"avg_self_match":null,"rows":[]})");
  // An id that was never inserted also yields a count of 0.
  EXPECT_EQ(diagnose(12345)["embedding_count"], 0);
}

}  // namespace
}  // namespace tessary::processing
