// The detection run on a real migrated database with photos the tests write: a detector
// whose face scores are the mean red of 32 × 32 cells (so it finds the faces drawn on each
// photo), a recogniser whose embedding follows each face's tile pattern, and references
// embedded from headshots of the same faces. The command table's pools have two blocking
// threads, so every run here also keeps six photos in flight on two threads.
#include "processing/detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <vips/vips8>

#include "catalog/vips_runtime.h"
#include "face/embedding.h"
#include "face/local/loader.h"
#include "face/local/onnx.h"
#include "face/local/pipeline.h"
#include "processing/second_pass.h"
#include "scrfd_support.h"
#include "support/command_fixture.h"
#include "support/log_capture.h"
#include "support/models/onnx_models.h"
#include "support/temp_dir.h"

namespace tessary::processing {
namespace {

namespace fx = tessary::testing;
using face::scrfd_test::Placement;

constexpr int kSide = 640;  // photos are letterboxed at scale 1
constexpr int kFaceSide = 64;
constexpr int kBright = 230;  // red of a face the detector scores about 0.80
constexpr int kDim = 200;     // red of a face it scores about 0.57: under the 0.7 quality bar
// The thresholds of the runs: the same pattern scores above kAuto, a face three quarters of
// one pattern and a quarter of another between them (0.68), different patterns below kMatch.
constexpr double kAuto = 0.9;
constexpr const char* kAutoText = "0.9";
constexpr const char* kMatchText = "0.6";

// One face: the 64 × 64 square centred on stride-32 cell (col, row), red `red`, green and
// blue in 4 × 4 tiles picked by `pattern`, so every pattern embeds differently.
struct FaceSpec {
  int col = 3, row = 3;
  int pattern = 1;
  int red = kBright;
  int mix = -1;  // when set, the lowest row of tiles comes from this pattern
};

std::uint8_t tile_value(int pattern, int tile, int channel) {
  // splitmix64 of the three numbers: independent bits for every tile and channel.
  std::uint64_t x = static_cast<std::uint64_t>(pattern) * 1000003u +
                    static_cast<std::uint64_t>(tile) * 131u + static_cast<std::uint64_t>(channel);
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  x ^= x >> 31;
  return (x & 1) != 0 ? 255 : 0;
}

// The shirt colour drawn below faces: the centre of its 16-level bin, so JPEG noise keeps it.
constexpr std::uint32_t kShirt = 0x1838c8;

std::string write_photo(const std::filesystem::path& path, const std::vector<FaceSpec>& faces,
                        bool shirts = false) {
  std::vector<std::uint8_t> px(std::size_t{kSide} * kSide * 3);
  for (std::size_t i = 0; i < px.size(); i += 3) px[i] = 20, px[i + 1] = 60, px[i + 2] = 60;
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    if (x < 0 || y < 0 || x >= kSide || y >= kSide) return;
    std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kSide + static_cast<std::size_t>(x)) * 3];
    p[0] = r, p[1] = g, p[2] = b;
  };
  for (const FaceSpec& f : faces) {
    const int left = f.col * 32 - 16, top = f.row * 32 - 16;
    for (int y = 0; y < kFaceSide; ++y) {
      for (int x = 0; x < kFaceSide; ++x) {
        const int tile = (y / 16) * 4 + x / 16;
        const int pattern = f.mix >= 0 && y >= kFaceSide * 3 / 4 ? f.mix : f.pattern;
        put(left + x, top + y, static_cast<std::uint8_t>(f.red), tile_value(pattern, tile, 1),
            tile_value(pattern, tile, 2));
      }
    }
    if (shirts) {
      for (int y = top + kFaceSide; y < top + 4 * kFaceSide; ++y) {
        for (int x = left - kFaceSide / 2; x < left + 3 * kFaceSide / 2; ++x) {
          put(x, y, (kShirt >> 16) & 0xff, (kShirt >> 8) & 0xff, kShirt & 0xff);
        }
      }
    }
  }
  catalog::ensure_vips();
  vips::VImage::new_from_memory(px.data(), px.size(), kSide, kSide, 3, VIPS_FORMAT_UCHAR)
      .jpegsave(path.c_str(), vips::VImage::option()->set("Q", 95));
  return path.string();
}

// The red-cell detector's constant heads: every stride-32 box is the 64 × 64 square around
// its cell, with the landmarks on the alignment template scaled into it.
std::vector<fx::ConstantOutput> red_cell_heads() {
  auto heads = face::scrfd_test::heads({});
  const double scale = static_cast<double>(kFaceSide) / face::kFaceCropSide;
  for (auto& h : heads) {
    if (h.spec.name == "497") {
      for (std::size_t i = 0; i < h.values.size(); i += 4) {
        h.values[i] = 0.5f, h.values[i + 1] = 0.5f, h.values[i + 2] = 1.5f, h.values[i + 3] = 1.5f;
      }
    } else if (h.spec.name == "500") {
      for (std::size_t i = 0; i < h.values.size(); i += 10) {
        for (std::size_t k = 0; k < 5; ++k) {
          h.values[i + 2 * k] =
              static_cast<float>((face::kAlignmentTemplate[k][0] * scale - 16) / 32);
          h.values[i + 2 * k + 1] =
              static_cast<float>((face::kAlignmentTemplate[k][1] * scale - 16) / 32);
        }
      }
    }
  }
  return heads;
}

class DetectJob : public ::testing::Test, public fx::CommandFixture {
 public:
  void SetUp() override {
    catalog::ensure_vips();
    const auto detector = models_.next_path("red-cells");
    fx::write_red_cell_detector(detector, red_cell_heads());
    engine_ = models_.engine(detector,
                             models_.recognizer(512, face::scrfd_test::recognizer_weights(512)));
    app().engine = engine_;
    exec("INSERT INTO organizations (id, name) VALUES (1, 'Riverside')");
    exec(
        "INSERT INTO categories (id, organization_id, name) VALUES (1, 1, 'Red'), (2, 1, "
        "'Blue')");
    exec(
        "INSERT INTO jobs (id, external_id, name, organization_id) VALUES (1, 'J1', 'J1', 1), "
        "(2, 'J2', 'J2', 1)");
  }

  void exec(const std::string& sql) { db().writer()->exec(sql); }

  template <class... Args>
  std::int64_t insert(const std::string& sql, const Args&... args) {
    auto w = db().writer();
    SQLite::Statement q(*w, sql);
    int i = 0;
    (q.bind(++i, args), ...);
    q.exec();
    return w->getLastInsertRowid();
  }

  std::int64_t scalar(const std::string& sql) {
    auto w = db().writer();
    return w->execAndGet(sql).getInt64();
  }

  void set(const std::string& key, const std::string& value) {
    insert(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET "
        "value = excluded.value",
        key, value);
  }

  // A subject with a reference embedded from a headshot of its pattern; assigned to `job`
  // when given.
  std::int64_t subject(const std::string& name, int pattern, std::optional<std::int64_t> category,
                       std::optional<std::int64_t> job = 1, bool staff = false,
                       const std::string& source_prefix = "") {
    const std::int64_t id = [&] {
      auto w = db().writer();
      SQLite::Statement q(*w,
                          "INSERT INTO subjects (external_id, display_name, organization_id, "
                          "category_id, is_staff) VALUES (?1, ?1, 1, ?2, ?3)");
      q.bind(1, name);
      if (category) {
        q.bind(2, *category);
      } else {
        q.bind(2);
      }
      q.bind(3, staff ? 1 : 0);
      q.exec();
      return w->getLastInsertRowid();
    }();
    reference(id, pattern, source_prefix);
    if (job) {
      insert("INSERT INTO job_assignments (job_id, subject_id, stamp_value) VALUES (?1, ?2, ?3)",
             *job, id, name);
    }
    return id;
  }

  // Another reference of the subject, embedded from a headshot of `pattern`.
  std::int64_t reference(std::int64_t subject_id, int pattern, const std::string& prefix = "") {
    const auto path =
        write_photo(files_ / fmt::format("headshot-{}.jpg", ++headshots_), {{10, 10, pattern}});
    const auto out = face::embed_subject_headshot(*engine_, path, true);
    EXPECT_EQ(out.faces.size(), 1u) << path;
    const auto blob = face::embedding_to_blob(out.faces.at(0).embedding);
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "INSERT INTO face_embeddings (subject_id, embedding, source_image_path, "
                        "quality_score, model_version) VALUES (?1, ?2, ?3, 0.9, ?4)");
    q.bind(1, subject_id);
    q.bind(2, blob.data(), static_cast<int>(blob.size()));
    q.bind(3, prefix + path);
    q.bind(4, std::string(engine_->model_version()));
    q.exec();
    return w->getLastInsertRowid();
  }

  std::int64_t photo(std::int64_t job, const std::string& path,
                     const std::string& status = "pending") {
    return insert(
        "INSERT INTO job_photos (job_id, file_path, status, stamped_values, "
        "error_message) VALUES (?1, ?2, ?3, '{\"x\":1}', 'old')",
        job, path, status);
  }

  std::string photo_file(const std::string& name, const std::vector<FaceSpec>& faces,
                         bool shirts = false) {
    return write_photo(files_ / name, faces, shirts);
  }

  DetectSummary run(std::int64_t job = 1) { return detect_job(db(), app(), job); }

  std::string run_error(std::int64_t job = 1) {
    try {
      run(job);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  std::vector<ipc::Json> progress() {
    std::vector<ipc::Json> out;
    for (const auto& [name, payload] : events_.events()) {
      if (name == kDetectionProgressEvent) out.push_back(payload);
    }
    return out;
  }

  // "subject|source|cascade" of every detection of a photo, sorted (the detector lists faces
  // of equal score in no fixed order).
  std::vector<std::string> detections(std::int64_t photo_id) {
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "SELECT COALESCE(matched_subject_id, 0), match_source, "
                        "match_source_cascade FROM face_detections WHERE photo_id = ?1 ORDER BY "
                        "id");
    q.bind(1, photo_id);
    std::vector<std::string> out;
    while (q.executeStep()) {
      out.push_back(fmt::format("{}|{}|{}", q.getColumn(0).getInt64(), q.getColumn(1).getString(),
                                q.getColumn(2).getString()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string status(std::int64_t photo_id) {
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "SELECT status, COALESCE(error_message, '<null>'), "
                        "COALESCE(stamped_values, '<null>'), processed_at IS NOT NULL FROM "
                        "job_photos WHERE id = ?1");
    q.bind(1, photo_id);
    EXPECT_TRUE(q.executeStep());
    return fmt::format("{}|{}|{}|{}", q.getColumn(0).getString(), q.getColumn(1).getString(),
                       q.getColumn(2).getString(), q.getColumn(3).getInt());
  }

  std::shared_ptr<face::LocalEngine> engine_;
  face::scrfd_test::Models models_;
  fx::TempDir files_;
  int headshots_ = 0;
};

// A truncated copy of a JPEG: the detector's decoder refuses it.
std::string truncate_copy(const std::string& from, const std::filesystem::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(to, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  return to.string();
}

ipc::Json event(std::int64_t job, std::uint64_t total, std::uint64_t completed,
                const std::string& path, int faces, int approved, int review,
                const std::optional<std::string>& error = std::nullopt) {
  ipc::Json j = ipc::Json::object();
  j["job_id"] = job;
  j["total"] = total;
  j["completed"] = completed;
  j["current_path"] = path;
  j["current_faces"] = faces;
  j["current_auto_approved"] = approved;
  j["current_review"] = review;
  j["current_status"] = error ? "error" : "ok";
  j["error_message"] = error ? ipc::Json(*error) : ipc::Json(nullptr);
  return j;
}

// Events in path order, each with its `completed` taken out and returned beside it.
std::vector<ipc::Json> by_path(std::vector<ipc::Json> events,
                               std::vector<std::uint64_t>& completed) {
  std::sort(events.begin(), events.end(), [](const ipc::Json& a, const ipc::Json& b) {
    return a["current_path"].get<std::string>() < b["current_path"].get<std::string>();
  });
  for (auto& e : events) {
    completed.push_back(e["completed"].get<std::uint64_t>());
    e["completed"] = 0;
  }
  return events;
}

TEST_F(DetectJob, StoresEveryPhotosFacesDecisionsAndProgress) {
  set("auto_stamp_threshold", kAutoText);
  set("match_threshold", kMatchText);
  const auto ann = subject("Ann", 1, 1);
  const auto bo = subject("Bo", 2, 2);
  const auto cy = subject("Cy", 3, std::nullopt);
  subject("Dee", 16, 1, 1, /*staff=*/true);

  const auto a_path = photo_file("a.jpg", {{3, 3, 1}, {10, 3, 2}});
  const auto b_path = photo_file("b.jpg", {{3, 3, 1, kBright, 3}, {10, 3, 12}, {3, 12, 16}});
  const auto c_path = photo_file("c.jpg", {{3, 3, 1, kDim}});
  const auto d_path = truncate_copy(photo_file("whole.jpg", {{3, 3, 1}}), files_ / "d.jpg");
  const auto e_path = photo_file("e.jpg", {{3, 3, 3}});
  const auto a = photo(1, a_path);
  const auto b = photo(1, b_path, "unmatched");
  const auto c = photo(1, c_path, "matched");
  const auto d = photo(1, d_path, "error");
  const auto e = photo(1, e_path, "embedded");
  const auto other = photo(2, a_path, "embedded");
  // Earlier results: a manual tag and a detection, both replaced by the run.
  insert("INSERT INTO photo_subjects (photo_id, subject_id, source) VALUES (?1, ?2, 'manual')", a,
         cy);
  insert(
      "INSERT INTO face_detections (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, embedding) "
      "VALUES (?1, 0, 0, 0.1, 0.1, x'00')",
      c);
  insert("INSERT INTO photo_subjects (photo_id, subject_id, source) VALUES (?1, ?2, 'manual')",
         other, cy);

  const DetectSummary s = run();
  EXPECT_EQ(to_json(s).dump(), ipc::Json({{"total_photos", 5},
                                          {"processed", 4},
                                          {"errored", 1},
                                          {"faces_total", 6},
                                          {"auto_approved", 3},
                                          {"review", 1},
                                          {"unmatched", 2}})
                                   .dump());

  std::vector<std::uint64_t> completed;
  const auto events = by_path(progress(), completed);
  ASSERT_EQ(events.size(), 5u);
  std::sort(completed.begin(), completed.end());
  EXPECT_EQ(completed, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  const std::vector<ipc::Json> want = {
      event(1, 5, 0, a_path, 2, 2, 0),
      event(1, 5, 0, b_path, 3, 0, 1),
      event(1, 5, 0, c_path, 0, 0, 0),
      event(1, 5, 0, d_path, 0, 0, 0, "local detect failed for " + d_path + ": decoding image"),
      event(1, 5, 0, e_path, 1, 1, 0),
  };
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(events[i].dump(), want[i].dump());

  EXPECT_EQ(detections(a),
            (std::vector<std::string>{fmt::format("{}|auto_approved|adaface_direct", ann),
                                      fmt::format("{}|auto_approved|adaface_direct", bo)}));
  const auto b_rows = detections(b);
  ASSERT_EQ(b_rows.size(), 3u);
  // The mixed face is closest to Ann; the stranger and the staff member (no reference in the
  // run) keep their nearest subject with a score under the match threshold.
  EXPECT_EQ(std::count(b_rows.begin(), b_rows.end(), fmt::format("{}|auto|borderline", ann)), 1);
  EXPECT_EQ(std::count_if(b_rows.begin(), b_rows.end(),
                          [](const std::string& r) {
                            return r.ends_with("|unmatched|below_floor") && !r.starts_with("0|");
                          }),
            2);
  EXPECT_TRUE(detections(c).empty());
  EXPECT_TRUE(detections(d).empty());
  EXPECT_EQ(detections(e),
            (std::vector<std::string>{fmt::format("{}|auto_approved|adaface_direct", cy)}));

  // One row in full: the box as fractions, the detector's score, the score that decided.
  {
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "SELECT bbox_x, bbox_y, bbox_w, bbox_h, quality, match_confidence, "
                        "adaface_top_similarity, ocr_number IS NULL, length(embedding), engine "
                        "FROM face_detections WHERE photo_id = ?1 AND bbox_x = 0.125");
    q.bind(1, a);
    ASSERT_TRUE(q.executeStep());
    EXPECT_DOUBLE_EQ(q.getColumn(0).getDouble(), 80.0 / kSide);
    EXPECT_DOUBLE_EQ(q.getColumn(1).getDouble(), 80.0 / kSide);
    EXPECT_DOUBLE_EQ(q.getColumn(2).getDouble(), static_cast<double>(64.0f / kSide));
    EXPECT_DOUBLE_EQ(q.getColumn(3).getDouble(), static_cast<double>(64.0f / kSide));
    EXPECT_NEAR(q.getColumn(4).getDouble(), (kBright - 127.5) / 128, 0.02);
    EXPECT_GE(q.getColumn(5).getDouble(), kAuto);
    EXPECT_EQ(q.getColumn(6).getDouble(), q.getColumn(5).getDouble());
    EXPECT_EQ(q.getColumn(7).getInt(), 1);
    EXPECT_EQ(q.getColumn(8).getInt(), 2048);
    EXPECT_EQ(q.getColumn(9).getString(), "auraface");
  }
  // Subjects: only the approved faces, each once; the manual tag of the job is gone, the other
  // job's stays.
  {
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "SELECT photo_id, subject_id, source, confidence IS NULL FROM "
                        "photo_subjects ORDER BY photo_id, subject_id");
    std::vector<std::string> rows;
    while (q.executeStep()) {
      rows.push_back(fmt::format("{} {} {} {}", q.getColumn(0).getInt64(),
                                 q.getColumn(1).getInt64(), q.getColumn(2).getString(),
                                 q.getColumn(3).getInt()));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        fmt::format("{} {} auto_approved 1", a, ann),
                        fmt::format("{} {} auto_approved 1", a, bo),
                        fmt::format("{} {} auto_approved 1", e, cy),
                        fmt::format("{} {} manual 1", other, cy),
                    }));
  }
  EXPECT_EQ(status(a), "matched|<null>|<null>|1");
  EXPECT_EQ(status(b), "matched|<null>|<null>|1");
  EXPECT_EQ(status(c), "pending|<null>|<null>|1");
  EXPECT_EQ(status(d), "error|local detect failed for " + d_path + ": decoding image|<null>|1");
  EXPECT_EQ(status(e), "matched|<null>|<null>|1");
  EXPECT_EQ(status(other), "embedded|old|{\"x\":1}|0");
  EXPECT_EQ(scalar("SELECT cascade_aws_calls_made FROM jobs WHERE id = 1"), 0);
  EXPECT_EQ(scalar("SELECT cascade_aws_calls_skipped_high FROM jobs WHERE id = 1"), 5);
}

// The subjects a run compares with: the job's assignments, or everyone but staff with
// "global" (exactly; any other text means the job's).
TEST_F(DetectJob, MatchScopeChoosesTheReferences) {
  set("auto_stamp_threshold", kAutoText);
  set("match_threshold", kMatchText);
  const auto ann = subject("Ann", 1, 1, /*job=*/1);
  subject("Dee", 16, 1, std::nullopt, /*staff=*/true);
  const auto p = photo(2, photo_file("p.jpg", {{3, 3, 1}, {10, 3, 16}}));
  struct Case {
    std::optional<std::string> scope;
    std::vector<std::string> rows;
  };
  const std::string unmatched = "0|unmatched|below_floor";
  const std::string approved = fmt::format("{}|auto_approved|adaface_direct", ann);
  for (const Case& c : {Case{std::nullopt, {unmatched, unmatched}},
                        Case{"job", {unmatched, unmatched}}, Case{"Global", {unmatched, unmatched}},
                        Case{"global", {approved, fmt::format("{}|unmatched|below_floor", ann)}}}) {
    SCOPED_TRACE(c.scope.value_or("<absent>"));
    if (c.scope) set("match_scope", *c.scope);
    const DetectSummary s = run(2);
    EXPECT_EQ(s.total_photos, 1u);
    EXPECT_EQ(detections(p), c.rows);
    EXPECT_EQ(status(p), "matched|<null>|<null>|1");
  }
}

TEST_F(DetectJob, JobWithoutPhotosCountsNothing) {
  exec("UPDATE jobs SET cascade_aws_calls_made = 3, cascade_aws_calls_skipped_high = 7");
  const DetectSummary s = run(2);
  EXPECT_EQ(to_json(s).dump(), to_json(DetectSummary{}).dump());
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(scalar("SELECT cascade_aws_calls_made FROM jobs WHERE id = 2"), 0);
  EXPECT_EQ(scalar("SELECT cascade_aws_calls_skipped_high FROM jobs WHERE id = 2"), 0);
  EXPECT_EQ(scalar("SELECT cascade_aws_calls_skipped_high FROM jobs WHERE id = 1"), 7);
}

// Everything the run reads and every row it would change, as text.
std::string job_state(db::DbPool& pool) {
  auto w = pool.writer();
  std::string out;
  for (const char* sql :
       {"SELECT group_concat(photo_id || ':' || COALESCE(matched_subject_id, '-') || ':' || "
        "match_source, ' ') FROM (SELECT * FROM face_detections ORDER BY id)",
        "SELECT group_concat(photo_id || ':' || subject_id || ':' || source, ' ') FROM (SELECT * "
        "FROM photo_subjects ORDER BY id)",
        "SELECT group_concat(id || ':' || status || ':' || COALESCE(error_message, '-') || ':' || "
        "COALESCE(stamped_values, '-'), ' ') FROM (SELECT * FROM job_photos ORDER BY id)",
        "SELECT group_concat(job_id || ':' || photo_id, ' ') FROM match_shadow_log",
        "SELECT group_concat(id || ':' || cascade_aws_calls_made || ':' || "
        "cascade_aws_calls_skipped_high, ' ') FROM jobs"}) {
    SQLite::Statement q(*w, sql);
    q.executeStep();
    out += (q.getColumn(0).isNull() ? std::string("<none>") : q.getColumn(0).getString()) + "\n";
  }
  return out;
}

// A run that cannot start changes nothing: no engine, or a reference that does not decode.
TEST_F(DetectJob, RunThatCannotStartLeavesTheJobAsItWas) {
  set("auto_stamp_threshold", kAutoText);
  set("match_threshold", kMatchText);
  const auto ann = subject("Ann", 1, 1);
  const auto bo = subject("Bo", 2, 2);
  const auto a = photo(1, photo_file("a.jpg", {{3, 3, 1}}));
  photo(1, photo_file("b.jpg", {{3, 3, 2}}), "embedded");
  run();
  insert("INSERT INTO photo_subjects (photo_id, subject_id, source) VALUES (?1, ?2, 'manual')", a,
         bo);
  exec("INSERT INTO match_shadow_log (job_id, photo_id, agree) VALUES (1, 1, 1)");
  exec("UPDATE job_photos SET status = 'embedded', stamped_values = '{}' WHERE id = 1");
  const std::string before = job_state(db());
  const auto events_before = progress().size();

  const std::string corrupt(2047, '\x01');
  const std::int64_t bad = [&] {
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "INSERT INTO face_embeddings (subject_id, embedding, model_version) "
                        "VALUES (?1, ?2, ?3)");
    q.bind(1, bo);
    q.bind(2, corrupt.data(), static_cast<int>(corrupt.size()));
    q.bind(3, std::string(engine_->model_version()));
    q.exec();
    return w->getLastInsertRowid();
  }();
  EXPECT_EQ(run_error(), fmt::format("embedding {} for subject {} is corrupt: embedding BLOB is "
                                     "2047 bytes, expected 2048",
                                     bad, bo));
  EXPECT_EQ(job_state(db()), before);

  app().engine.reset();
  EXPECT_EQ(run_error(), std::string(kModelsLoadingMessage));
  EXPECT_EQ(job_state(db()), before);
  EXPECT_EQ(progress().size(), events_before);
  (void)ann;
}

// Settings as stored: exact float text, the disable_… switches set when absent, the scope's
// exact word.
TEST_F(DetectJob, ReadsSettingsExactlyAsStored) {
  struct Case {
    std::map<std::string, std::string> rows;  // applied over the seeds
    std::vector<std::string> removed;
    float auto_approve, match, quality, focus, min_bbox;
    bool jersey_off, team_off, region_off;
    db::MatchScope scope;
  };
  const std::vector<std::string> switches = {"disable_jersey_ocr_boost_for_jobs",
                                             "disable_team_color_boost_for_jobs",
                                             "disable_color_region_model_for_jobs"};
  using db::MatchScope;
  const std::vector<Case> cases = {
      {{}, {}, 0.85f, 0.65f, 0.70f, 0.0f, 0.6f, true, true, true, MatchScope::kJob},
      {{},
       {"auto_stamp_threshold", "match_threshold", "detection_quality_threshold",
        "min_bbox_pct_of_largest"},
       0.45f,
       0.25f,
       0.7f,
       0.0f,
       0.0f,
       true,
       true,
       true,
       MatchScope::kJob},
      {{{switches[0], "0"}, {switches[1], "false"}, {switches[2], "TRUE"}},
       {},
       0.85f,
       0.65f,
       0.70f,
       0.0f,
       0.6f,
       false,
       false,
       true,
       MatchScope::kJob},
      {{{switches[0], "1"}, {switches[1], "yes"}, {switches[2], "False"}},
       {},
       0.85f,
       0.65f,
       0.70f,
       0.0f,
       0.6f,
       true,
       false,
       false,
       MatchScope::kJob},
      {{{"auto_stamp_threshold", " 0.85"},
        {"match_threshold", "NaN"},
        {"detection_quality_threshold", "inf"},
        {"focus_score_threshold", "1e39"},
        {"min_bbox_pct_of_largest", "1.5"}},
       {},
       0.45f,
       0.25f,
       0.7f,
       0.0f,
       1.0f,
       true,
       true,
       true,
       MatchScope::kJob},
      {{{"auto_stamp_threshold", "+.9"},
        {"match_threshold", "5e-1"},
        {"focus_score_threshold", "12.5"},
        {"min_bbox_pct_of_largest", "-3"},
        {"match_scope", "global"}},
       {},
       0.9f,
       0.5f,
       0.70f,
       12.5f,
       0.0f,
       true,
       true,
       true,
       MatchScope::kGlobal},
      {{{"match_scope", "Global"}, {"auto_stamp_threshold", "0,9"}},
       {},
       0.45f,
       0.65f,
       0.70f,
       0.0f,
       0.6f,
       true,
       true,
       true,
       MatchScope::kJob},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    {
      auto w = db().writer();
      SQLite::Transaction tx(*w);
      w->exec("DELETE FROM settings");
      w->exec(
          "INSERT INTO settings (key, value) VALUES ('match_threshold', '0.65'), "
          "('auto_stamp_threshold', '0.85'), ('detection_quality_threshold', '0.70'), "
          "('min_bbox_pct_of_largest', '0.6'), ('inference_mode', 'auto')");
      tx.commit();
    }
    for (const auto& [k, v] : c.rows) set(k, v);
    for (const auto& k : c.removed) {
      insert("DELETE FROM settings WHERE key = ?1", k);
    }
    auto w = db().writer();
    const DetectSettings s = read_detect_settings(*w);
    EXPECT_EQ(s.thresholds.auto_approve, c.auto_approve);
    EXPECT_EQ(s.thresholds.match, c.match);
    EXPECT_EQ(s.thresholds.quality, c.quality);
    EXPECT_EQ(s.thresholds.focus, c.focus);
    EXPECT_EQ(s.min_bbox_fraction, c.min_bbox);
    EXPECT_EQ(s.jersey_boost_disabled, c.jersey_off);
    EXPECT_EQ(s.team_color_disabled, c.team_off);
    EXPECT_EQ(s.region_model_disabled, c.region_off);
    EXPECT_EQ(s.scope, c.scope);
  }
}

// A detection of `side` pixels at (left, top) in a 640 × 640 photo, landmarks on the
// template.
Placement face_box(int col, int row, double left, double top, double side) {
  Placement p{8, col, row, 0, 0.9f, {}, {}};
  const double cx = face::scrfd_test::centre_x(p), cy = face::scrfd_test::centre_y(p);
  p.dist = {static_cast<float>((cx - left) / 8), static_cast<float>((cy - top) / 8),
            static_cast<float>((left + side - cx) / 8), static_cast<float>((top + side - cy) / 8)};
  p.kps = face::scrfd_test::template_offsets(p, side / face::kFaceCropSide, left, top);
  return p;
}

// The small-face filter keeps faces of at least the fraction of the photo's largest; above
// 1 it means 1, so the largest face itself is kept.
TEST_F(DetectJob, SmallFaceFilterComparesWithThePhotosLargestFace) {
  app().engine =
      models_.engine(models_.detector({face_box(10, 10, 60, 60, 112), face_box(50, 10, 380, 60, 64),
                                       face_box(10, 50, 60, 380, 90)}),
                     models_.recognizer(512, face::scrfd_test::recognizer_weights(512)));
  const auto p = photo(1, photo_file("p.jpg", {}));
  struct Case {
    std::string value;
    std::uint64_t kept;
  };
  // Areas relative to the largest: 1, 0.327 and 0.646.
  for (const Case& c : {Case{"0", 3}, Case{"0.3", 3}, Case{"0.5", 2}, Case{"1", 1}, Case{"1.5", 1},
                        Case{"-1", 3}}) {
    SCOPED_TRACE(c.value);
    set("min_bbox_pct_of_largest", c.value);
    EXPECT_EQ(run().faces_total, c.kept);
    EXPECT_EQ(detections(p).size(), c.kept);
  }
}

// With the team-colour switch off, every approved face gives its team a kit colour sample:
// from the colour-region model when the engine has it and it is allowed, else the dominant
// colour below the face. The second pass runs after the last photo.
TEST_F(DetectJob, SamplesKitColoursOfApprovedFaces) {
  set("auto_stamp_threshold", kAutoText);
  set("match_threshold", kMatchText);
  const auto ann = subject("Ann", 1, 1);
  subject("Cy", 3, std::nullopt);
  photo(1, photo_file("p.jpg", {{3, 3, 1}, {12, 3, 3}, {3, 12, 12}}, /*shirts=*/true));
  const auto region_model = models_.next_path("color-region");
  fx::write_tensor_model(region_model, {"input", {1, 3, 192, 192}}, {"output", {1, 7}},
                         {0, 0, 0, 0, 0.2f, 0.4f, 0.6f});

  struct Case {
    const char* name;
    std::optional<std::string> team_switch;
    std::optional<std::string> region_switch;
    bool model;
    std::optional<std::int64_t> color;  // the sample of Ann's team
  };
  for (const Case& c : {
           Case{"switch absent", std::nullopt, "0", true, std::nullopt},
           Case{"region model", "0", "0", true, 0x336699},
           Case{"region model not allowed", "0", std::nullopt, true, kShirt},
           Case{"no region model", "0", "0", false, kShirt},
       }) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM category_color_samples");
    exec("DELETE FROM settings WHERE key LIKE 'disable_%'");
    if (c.team_switch) set("disable_team_color_boost_for_jobs", *c.team_switch);
    if (c.region_switch) set("disable_color_region_model_for_jobs", *c.region_switch);
    engine_->color_region.reset();
    if (c.model) {
      engine_->color_region = std::make_unique<face::OnnxSession>(
          std::string(face::kColorRegionSession), region_model, face::ExecutionProvider::kCpu);
    }
    fx::LogCapture log(kDetectLogTarget);
    const DetectSummary s = run();
    EXPECT_EQ(s.auto_approved, 2u);
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "SELECT category_id, color_rgb, face_detection_id IS NULL, source FROM "
                        "category_color_samples");
    std::vector<std::string> rows;
    while (q.executeStep()) {
      rows.push_back(fmt::format("{} {:06x} {} {}", q.getColumn(0).getInt64(),
                                 q.getColumn(1).getInt64(), q.getColumn(2).getInt(),
                                 q.getColumn(3).getString()));
    }
    if (c.color) {
      EXPECT_EQ(rows,
                (std::vector<std::string>{fmt::format("1 {:06x} 1 auto_approved", *c.color)}));
      EXPECT_TRUE(log.has_line(fmt::format("info color sample: photo {} subject {} cat 1 → #{:06x}",
                                           (files_ / "p.jpg").string(), ann, *c.color)))
          << log.text();
      EXPECT_TRUE(
          log.has_line("info detect_job 1: second-pass — no ambiguous OCR-only groups to revisit"))
          << log.text();
    } else {
      EXPECT_TRUE(rows.empty());
      EXPECT_EQ(log.text().find("second-pass"), std::string::npos) << log.text();
    }
  }
}

// The references experiment: alternates join the matching, an approval only an alternate
// supports is held for review, and every stored face gets its shadow row. Off: alternates
// stay out and the job's shadow rows are neither written nor cleared.
TEST_F(DetectJob, ReferencesExperimentGuardsAlternatesAndLogsShadows) {
  set("auto_stamp_threshold", kAutoText);
  set("match_threshold", kMatchText);
  const auto ann = subject("Ann", 1, 1);
  const auto eve = subject("Eve", 5, 2);
  const auto alternate = reference(eve, 6, "alternate:detection_id=1 ");
  const auto p = photo(1, photo_file("p.jpg", {{3, 3, 1}, {10, 3, 6}}));

  {
    fx::LogCapture log(kDetectLogTarget);
    const DetectSummary s = run();
    EXPECT_EQ(s.auto_approved, 1u);
    EXPECT_EQ(s.review, 1u);
    EXPECT_EQ(detections(p),
              (std::vector<std::string>{fmt::format("{}|auto_approved|adaface_direct", ann),
                                        fmt::format("{}|auto|borderline", eve)}));
    {
      auto w = db().writer();
      SQLite::Statement q(*w,
                          "SELECT match_confidence, adaface_top_similarity FROM face_detections "
                          "WHERE matched_subject_id = ?1");
      q.bind(1, eve);
      ASSERT_TRUE(q.executeStep());
      EXPECT_EQ(q.getColumn(0).getDouble(), static_cast<double>(std::stof(kMatchText)));
      EXPECT_EQ(q.getColumn(1).getDouble(), static_cast<double>(std::stof(kMatchText)));
    }
    EXPECT_TRUE(log.has_line(
        fmt::format("info ref-guardrail: held reference-driven auto (subject Some({})) in Review — "
                    "headshots alone scored unmatched (conf {:.3f})",
                    eve, std::stod(kMatchText))))
        << log.text();
    EXPECT_TRUE(log.has_line(
        "info detect_job 1: LABS references_v2 ON — embeddings=3 (alternates=1) prototypes=2"))
        << log.text();
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "SELECT m.detection_id = f.id, m.old_source, m.new_subject_id, "
                        "m.new_source, m.old_embedding_id IS NOT NULL, m.agree FROM "
                        "match_shadow_log m JOIN face_detections f ON f.id = m.detection_id "
                        "WHERE m.job_id = 1 AND m.photo_id = ?1 ORDER BY m.id");
    q.bind(1, p);
    std::vector<std::string> rows;
    while (q.executeStep()) {
      rows.push_back(fmt::format("{} {} {} {} {} {}", q.getColumn(0).getInt(),
                                 q.getColumn(1).getString(), q.getColumn(2).getInt64(),
                                 q.getColumn(3).getString(), q.getColumn(4).getInt(),
                                 q.getColumn(5).getInt()));
    }
    EXPECT_EQ(rows,
              (std::vector<std::string>{fmt::format("1 auto_approved {} auto_approved 1 1", ann),
                                        fmt::format("1 unmatched {} auto_approved 1 0", eve)}));
    (void)alternate;
  }

  set("references_v2_enabled", "0");
  const DetectSummary s = run();
  EXPECT_EQ(s.auto_approved, 1u);
  EXPECT_EQ(s.review, 0u);
  EXPECT_EQ(s.unmatched, 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM match_shadow_log WHERE job_id = 1"), 2);
}

// A database failure in the middle of a run fails it with the database's text; the photos
// stored before stay, and the run returns only after its workers in flight have finished.
TEST_F(DetectJob, DatabaseFailureEndsTheRunAfterItsWorkers) {
  std::vector<std::int64_t> photos;
  for (int i = 0; i < 9; ++i) {
    photos.push_back(photo(1, photo_file(fmt::format("p{}.jpg", i), {{3, 3, 1}})));
  }
  exec(fmt::format(
      "CREATE TRIGGER refuse BEFORE INSERT ON face_detections WHEN NEW.photo_id = {} BEGIN "
      "SELECT RAISE(ABORT, 'refused by the test'); END",
      photos[4]));
  EXPECT_EQ(run_error(), "refused by the test");
  const auto sent = progress().size();
  EXPECT_LT(sent, 9u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_detections"), static_cast<std::int64_t>(sent));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(progress().size(), sent);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_photos WHERE status = 'matched'"),
            static_cast<std::int64_t>(sent));
}

// Called on the blocking pool itself, the run does its photos there one by one instead of
// waiting for the pool's other threads.
TEST_F(DetectJob, RunsOnTheBlockingPoolWithoutWaitingForIt) {
  for (int i = 0; i < 4; ++i) photo(1, photo_file(fmt::format("p{}.jpg", i), {{3, 3, 1}}));
  // Both blocking threads busy until the run ends: one runs it, the other waits for it. A
  // run that handed its photos to the pool would wait forever.
  auto first =
      std::async(std::launch::async, [&] { return app().pools.blocking([&] { return run(); }); });
  const DetectSummary s = app().pools.blocking([&] { return first.get(); });
  EXPECT_EQ(s.processed, 4u);
  std::vector<std::uint64_t> completed;
  for (const auto& e : progress()) completed.push_back(e["completed"].get<std::uint64_t>());
  EXPECT_EQ(completed, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

// The command passes the run's summary and failure text through, and refuses a second run
// of a job whose run is still going.
TEST_F(DetectJob, CommandRunsOneDetectionPerJobAtATime) {
  set("auto_stamp_threshold", kAutoText);
  set("match_threshold", kMatchText);
  subject("Ann", 1, 1);
  const auto p = photo(1, photo_file("p.jpg", {{3, 3, 1}}), "embedded");

  app().engine.reset();
  EXPECT_EQ(error("processing_detect_job", {{"jobId", 1}}), std::string(kModelsLoadingMessage));
  EXPECT_EQ(status(p), "embedded|old|{\"x\":1}|0");
  app().engine = engine_;

  std::future<fx::CommandReply> first;
  {
    auto held = db().writer();  // the first run waits for it at its first setting
    first = std::async(std::launch::async, [&] {
      return call("processing_detect_job", {{"jobId", 1}});
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!DetectionClaim::held(1) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(DetectionClaim::held(1));
    EXPECT_EQ(error("processing_detect_job", {{"jobId", 1}}),
              "detection is already running for job 1");
  }
  const fx::CommandReply reply = first.get();
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value.dump(), ipc::Json({{"total_photos", 1},
                                           {"processed", 1},
                                           {"errored", 0},
                                           {"faces_total", 1},
                                           {"auto_approved", 1},
                                           {"review", 0},
                                           {"unmatched", 0}})
                                    .dump());
  ASSERT_EQ(progress().size(), 1u);
  EXPECT_EQ(progress()[0].dump(), event(1, 1, 1, (files_ / "p.jpg").string(), 1, 1, 0).dump());
  EXPECT_FALSE(DetectionClaim::held(1));
  EXPECT_EQ(ok("processing_detect_job", {{"jobId", 1}})["processed"], 1);
}

}  // namespace
}  // namespace tessary::processing
