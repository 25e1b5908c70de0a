// Headshot indexing through the command table and the embedding heal, on a real migrated
// database with generated detector, recogniser and jersey models and headshots written by
// the tests (headshot_fixture.h).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <vips/vips8>

#include "catalog/vips_runtime.h"
#include "face/embedding.h"
#include "face/local/pipeline.h"
#include "headshot_fixture.h"
#include "processing/index_headshots.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tessary::processing {
namespace {

namespace fx = tessary::testing;
using face::LocalEngine;
using face::scrfd_test::Placement;

TEST_F(Headshots, BatchCreatesSubjectsWithReferenceThumbnailAndNumber) {
  app().engine = make_engine();
  const std::string version(app().engine->model_version());
  const auto png = write("ann.png", headshot_bytes(".png"));
  const auto jpg = write("bo.jpg", headshot_bytes(".jpg"));
  {
    auto w = db().writer();
    w->exec("INSERT INTO categories (id, organization_id, name) VALUES (5, 1, 'Varsity')");
  }
  // Ann as an object, Bo as a positional array of path, name and Person ID, and a repeat of P-1,
  // all in organization 1 and category 5; the repeat is refused and the first two are created.
  const ipc::Json out = index({item(png, "Ann", "P-1"), ipc::Json::array({jpg, "Bo", "P-2"}),
                               item(png, "Ann again", "P-1")},
                              1, 5);

  ASSERT_EQ(out["total"], 3);
  EXPECT_EQ(out["created"], 2);
  EXPECT_EQ(out["duplicate"], 1);
  EXPECT_EQ(out["no_face"], 0);
  EXPECT_EQ(out["errored"], 0);
  const auto& items = out["items"];
  ASSERT_EQ(items.size(), 3u);
  // The reply item carries file_path and external_id but not the display name; subject_id and
  // face_confidence are copied from the item because their values vary.
  EXPECT_EQ(items[0].dump(), ipc::Json({{"file_path", png},
                                        {"external_id", "P-1"},
                                        {"status", "created"},
                                        {"subject_id", items[0]["subject_id"]},
                                        {"face_confidence", items[0]["face_confidence"]},
                                        {"error_message", nullptr}})
                                 .dump());
  // The default face scores 0.9, which is reported as the confidence.
  EXPECT_NEAR(items[0]["face_confidence"].get<double>(), 0.9, 1e-6);
  EXPECT_EQ(items[2]["status"], "duplicate_external_id");
  EXPECT_EQ(items[2]["error_message"],
            "A subject with Person ID 'P-1' already exists in this organization.");
  EXPECT_TRUE(items[2]["subject_id"].is_null());
  EXPECT_TRUE(items[2]["face_confidence"].is_null());

  // One progress event per item in item order, with completed counting from 1.
  const auto progress = events_named("index-headshots-progress");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[1].second.dump(), ipc::Json({{"organization_id", 1},
                                                  {"total", 3},
                                                  {"completed", 2},
                                                  {"current_path", jpg},
                                                  {"current_external_id", "P-2"},
                                                  {"status", "created"},
                                                  {"error_message", nullptr}})
                                           .dump());
  EXPECT_EQ(progress[2].second["error_message"], items[2]["error_message"]);

  // Checks the two created subjects: Ann from the PNG, Bo from the JPEG.
  for (int i = 0; i < 2; ++i) {
    const auto id = items[i]["subject_id"].get<std::int64_t>();
    auto w = db().writer();
    SQLite::Statement s(*w,
                        "SELECT display_name, organization_id, category_id, subcategory_id, "
                        "jersey_number, thumbnail_path, updated_at = created_at FROM subjects "
                        "WHERE id = ?1");
    s.bind(1, id);
    ASSERT_TRUE(s.executeStep());
    EXPECT_EQ(s.getColumn(0).getString(), i == 0 ? "Ann" : "Bo");
    EXPECT_EQ(s.getColumn(1).getInt64(), 1);
    EXPECT_EQ(s.getColumn(2).getInt64(), 5);
    EXPECT_TRUE(s.getColumn(3).isNull());
    // The jersey pair of make_engine reads "07" from its number box.
    EXPECT_EQ(s.getColumn(4).getString(), "07");
    const std::string thumb = s.getColumn(5).getString();
    EXPECT_EQ(thumb,
              (app().paths.data_dir / "thumbnails" / (std::to_string(id) + ".jpg")).string());
    EXPECT_TRUE(std::filesystem::exists(thumb));
    EXPECT_EQ(s.getColumn(6).getInt(), 1) << "the number is set without moving updated_at";

    SQLite::Statement e(*w,
                        "SELECT length(embedding), source_image_path, quality_score, model_version "
                        "FROM face_embeddings WHERE subject_id = ?1");
    e.bind(1, id);
    ASSERT_TRUE(e.executeStep());
    // One 2048-byte row per subject, sourced from the headshot's path, with the reported
    // confidence as quality.
    EXPECT_EQ(e.getColumn(0).getInt(), 2048);
    EXPECT_EQ(e.getColumn(1).getString(), i == 0 ? png : jpg);
    EXPECT_DOUBLE_EQ(e.getColumn(2).getDouble(), items[i]["face_confidence"].get<double>());
    EXPECT_EQ(e.getColumn(3).getString(), version);
    EXPECT_FALSE(e.executeStep());
  }
}

TEST_F(Headshots, ItemOutcomes) {
  struct Case {
    std::string name;
    std::function<void(Headshots&)> prepare;  // registers the engine, writes files
    std::string file;                         // in files_, or "missing.jpg"
    std::string external_id;
    std::int64_t organization = 1;
    std::string status;
    std::string message;  // "" for none; "@" for the path-dependent reading error
    bool subject = false;
    std::optional<std::string> jersey;
  };
  const std::vector<Case> cases = {
      {"no face",
       [](Headshots& t) {
         // The only placement scores 0.1 and is not built with face_at, so the item comes back
         // no_face with its message.
         t.app().engine = t.make_engine({Placement{8, 1, 1, 0, 0.1f}});
       },
       "a.png", "N-1", 1, "no_face", "No face detected in this image."},
      {"unreadable file", [](Headshots& t) { t.app().engine = t.make_engine(); }, "missing.jpg",
       "N-2", 1, "error", "@"},
      {"no engine", [](Headshots& t) { t.app().engine = nullptr; }, "a.png", "N-3", 1, "error",
       "Local engine unavailable — detection requires the on-device models."},
      {"existing in the organization",
       [](Headshots& t) {
         t.app().engine = t.make_engine();
         auto w = t.db().writer();
         w->exec(
             "INSERT INTO subjects (external_id, display_name, organization_id) "
             "VALUES ('N-4', 'Old', 1)");
       },
       "a.png", "N-4", 1, "duplicate_external_id",
       "A subject with Person ID 'N-4' already exists in this organization."},
      {"same Person ID in another organization",
       [](Headshots& t) {
         t.app().engine = t.make_engine();
         auto w = t.db().writer();
         w->exec(
             "INSERT INTO subjects (external_id, display_name, organization_id) "
             "VALUES ('N-5', 'Other', 2)");
       },
       "a.png", "N-5", 1, "created", "", true, "07"},
      {"thumbnail fails",
       [](Headshots& t) {
         t.app().engine = t.make_engine();
         // A plain file where the thumbnails folder should be makes the thumbnail write fail; the
         // subject is still created, with thumbnail_path NULL.
         std::filesystem::remove_all(t.app().paths.data_dir / "thumbnails");
         std::ofstream(t.app().paths.data_dir / "thumbnails") << "a file, not a folder";
       },
       "a.png", "N-6", 1, "created", "", true, "07"},
      {"PNG named .jpg", [](Headshots& t) { t.app().engine = t.make_engine(); }, "png-inside.jpg",
       "N-7", 1, "created", "", true, std::nullopt},
      {"unknown organization", [](Headshots& t) { t.app().engine = t.make_engine(); }, "a.png",
       "N-8", 99, "error", "DB insert failed: FOREIGN KEY constraint failed"},
      {"no readable number", [](Headshots& t) { t.app().engine = t.make_engine({}, "123"); },
       "a.png", "N-9", 1, "created", "", true, std::nullopt},
  };
  // Written once before the loop; each case's file is one of these two or the missing path.
  write("a.png", headshot_bytes(".png"));
  // PNG bytes under a .jpg name: the subject is still created, with no jersey number, and a
  // warning is logged (checked below).
  write("png-inside.jpg", headshot_bytes(".png"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(*this);
    const auto path = (files_ / c.file).string();
    // Captures the index-headshots log target for this case only.
    fx::LogCapture log(kIndexHeadshotsLogTarget);
    const ipc::Json out =
        index(ipc::Json::array({item(path, "Someone", c.external_id)}), c.organization);
    ASSERT_EQ(out["items"].size(), 1u);
    const auto& it = out["items"][0];
    EXPECT_EQ(it["status"], c.status);
    if (c.message == "@") {
      EXPECT_EQ(it["error_message"], "reading " + path + ": No such file or directory");
    } else if (c.message.empty()) {
      EXPECT_TRUE(it["error_message"].is_null()) << it;
    } else {
      EXPECT_EQ(it["error_message"], c.message);
    }
    // Each item raises exactly one of the four counters, whatever the outcome.
    EXPECT_EQ(out["created"].get<int>() + out["no_face"].get<int>() + out["duplicate"].get<int>() +
                  out["errored"].get<int>(),
              1);
    EXPECT_EQ(it["subject_id"].is_number(), c.subject);
    // Counts subjects with this Person ID in the case's organization: one when created or when the
    // duplicate existed already, otherwise zero.
    const auto made = count("SELECT COUNT(*) FROM subjects WHERE external_id = '" + c.external_id +
                            "' AND organization_id = " + std::to_string(c.organization));
    EXPECT_EQ(made, c.subject ? 1 : (c.status == "duplicate_external_id" ? 1 : 0));
    if (c.subject) {
      auto w = db().writer();
      SQLite::Statement s(*w, "SELECT jersey_number FROM subjects WHERE id = ?1");
      s.bind(1, it["subject_id"].get<std::int64_t>());
      ASSERT_TRUE(s.executeStep());
      // A NULL jersey becomes nullopt so it compares with the case's expectation.
      EXPECT_EQ(s.getColumn(0).isNull() ? std::nullopt
                                        : std::optional<std::string>(s.getColumn(0).getString()),
                c.jersey);
    }
    if (c.name == "PNG named .jpg") {
      EXPECT_NE(log.text().find("warning ocr: headshot " + path +
                                " → could not open as image (HEIC? unsupported?): "),
                std::string::npos)
          << log.text();
    }
    if (c.name == "thumbnail fails") {
      auto w = db().writer();
      SQLite::Statement s(*w, "SELECT thumbnail_path FROM subjects WHERE id = ?1");
      s.bind(1, it["subject_id"].get<std::int64_t>());
      ASSERT_TRUE(s.executeStep());
      EXPECT_TRUE(s.getColumn(0).isNull());
      // Removes the blocking file so later cases can write thumbnails again.
      std::filesystem::remove(app().paths.data_dir / "thumbnails");
    }
  }
  // Four cases create a subject and each stores one embedding: the other organization, thumbnail
  // fails, PNG named .jpg and no readable number.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_embeddings"), 4);
}

TEST_F(Headshots, EqualScoresStoreTheFaceListedLast) {
  // Two faces with the same score 0.8, one on each patterned square.
  const std::vector<Placement> faces = {face_at(8, 19, 19, 0.8f, 100, 100),
                                        face_at(16, 28, 9, 0.8f, 400, 100)};
  app().engine = make_engine(faces);
  const auto png = write("two.png", headshot_bytes(".png"));
  // Embedded directly, both faces are listed and differ, so the stored blob shows which one the
  // index took.
  const face::LocalDetectOutput direct = face::embed_subject_headshot(*app().engine, png, true);
  ASSERT_EQ(direct.faces.size(), 2u);
  ASSERT_NE(direct.faces[0].embedding, direct.faces[1].embedding);

  const ipc::Json out = index(ipc::Json::array({item(png, "Two", "T-1")}));
  ASSERT_EQ(out["created"], 1);
  auto w = db().writer();
  SQLite::Statement e(*w, "SELECT embedding FROM face_embeddings");
  ASSERT_TRUE(e.executeStep());
  const auto* bytes = static_cast<const std::uint8_t*>(e.getColumn(0).getBlob());
  const std::vector<std::uint8_t> stored(bytes, bytes + e.getColumn(0).getBytes());
  // When scores tie, the face listed second is the one stored.
  EXPECT_EQ(stored, face::embedding_to_blob(direct.faces[1].embedding));
}

TEST_F(Headshots, MalformedItemsAndEmptyBatch) {
  app().engine = make_engine();
  // An object item without external_id fails parsing with the missing field named.
  EXPECT_EQ(error("processing_index_headshots",
                  {{"organizationId", 1},
                   {"items", ipc::Json::array({{{"file_path", "a"}, {"display_name", "b"}}})}}),
            "invalid args `items` for command `processing_index_headshots`: missing field "
            "`external_id`");
  // A positional item must have exactly three elements; two fails with the length in the text.
  EXPECT_EQ(
      error("processing_index_headshots",
            {{"organizationId", 1}, {"items", ipc::Json::array({ipc::Json::array({"a", "b"})})}}),
      "invalid args `items` for command `processing_index_headshots`: invalid length 2, "
      "expected struct IndexHeadshotInput with 3 elements");
  // An empty batch succeeds with all counts zero, an empty item list and no progress events.
  const ipc::Json out = index(ipc::Json::array());
  EXPECT_EQ(out.dump(), R"({"organization_id":1,"total":0,"created":0,"no_face":0,)"
                        R"("duplicate":0,"errored":0,"items":[]})");
  EXPECT_TRUE(events_named("index-headshots-progress").empty());
}

TEST_F(Headshots, TwoRunsAtOnceCreateOnePersonIdOnce) {
  app().engine = make_engine();
  const auto png = write("a.png", headshot_bytes(".png"));
  // Two threads index the same Person ID each round; one must create it and the other see a
  // duplicate, in either order.
  for (int round = 0; round < 3; ++round) {
    const std::string id = "R-" + std::to_string(round);
    fx::CommandReply r1, r2;
    std::thread t1([&] {
      r1 = call("processing_index_headshots",
                {{"organizationId", 1}, {"items", ipc::Json::array({item(png, "A", id)})}});
    });
    std::thread t2([&] {
      r2 = call("processing_index_headshots",
                {{"organizationId", 1}, {"items", ipc::Json::array({item(png, "B", id)})}});
    });
    t1.join();
    t2.join();
    ASSERT_TRUE(r1.ok && r2.ok);
    std::multiset<std::string> statuses = {r1.value["items"][0]["status"].get<std::string>(),
                                           r2.value["items"][0]["status"].get<std::string>()};
    EXPECT_EQ(statuses, (std::multiset<std::string>{"created", "duplicate_external_id"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM subjects WHERE external_id = '" + id + "'"), 1);
  }
  // One embedding per round across the three rounds.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_embeddings"), 3);
}

// ---- The embedding heal ----

class Heal : public Headshots {
 protected:
  // Uses the Person ID as both external_id and display_name; a thumb of nullopt binds NULL.
  std::int64_t subject(std::int64_t org, const std::string& id, std::optional<std::string> thumb) {
    auto w = db().writer();
    SQLite::Statement s(*w,
                        "INSERT INTO subjects (external_id, display_name, organization_id, "
                        "thumbnail_path) VALUES (?1, ?1, ?2, ?3)");
    s.bind(1, id);
    s.bind(2, org);
    if (thumb) {
      s.bind(3, *thumb);
    } else {
      s.bind(3);
    }
    s.exec();
    return w->getLastInsertRowid();
  }
  // Stores a unit-length 512-float vector (each value 1/√512) under the given model_version, with
  // source old.jpg and quality 0.5.
  void embedding(std::int64_t subject_id, const std::string& version) {
    const std::vector<float> v(512, 1.0f / std::sqrt(512.0f));
    const auto blob = face::embedding_to_blob(v);
    auto w = db().writer();
    SQLite::Statement s(*w,
                        "INSERT INTO face_embeddings (subject_id, embedding, source_image_path, "
                        "quality_score, model_version) VALUES (?1, ?2, 'old.jpg', 0.5, ?3)");
    s.bind(1, subject_id);
    s.bind(2, blob.data(), static_cast<int>(blob.size()));
    s.bind(3, version);
    s.exec();
  }
  std::int64_t rows(std::int64_t subject_id, const std::string& version) {
    return count("SELECT COUNT(*) FROM face_embeddings WHERE subject_id = " +
                 std::to_string(subject_id) + " AND model_version = '" + version + "'");
  }
};

TEST_F(Heal, ReembedsOlderVersionsFromThumbnails) {
  app().engine = make_engine();
  const std::string version(app().engine->model_version());
  const auto thumb = write("thumb.png", headshot_bytes(".png"));
  const auto old = subject(1, "H-1", thumb);
  embedding(old, "older_model_v1");
  const auto current = subject(1, "H-2", thumb);
  embedding(current, version);
  // H-3 has a NULL thumbnail, H-4 an empty one and H-5 only spaces; none of them has an embedding.
  subject(1, "H-3", std::nullopt);
  subject(1, "H-4", "");
  const auto blank = subject(1, "H-5", "   ");

  // Selected are H-1, whose only row is an older version, and H-5 with its blank path; H-2 is
  // current and H-3 and H-4 are left out. H-1 is re-embedded from its thumbnail and H-5 errs with
  // its path quoted.
  const HeadshotIndexSummary s = heal_organization_embeddings(db(), app(), 1);
  const ipc::Json j = to_json(s);
  EXPECT_EQ(j["total"], 2);
  EXPECT_EQ(j["created"], 1);
  EXPECT_EQ(j["errored"], 1);
  EXPECT_EQ(j["duplicate"], 0);
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[0].subject_id, old);
  EXPECT_EQ(s.items[0].file_path, thumb);
  EXPECT_EQ(s.items[0].status, "created");
  EXPECT_EQ(s.items[1].subject_id, blank);
  EXPECT_EQ(s.items[1].error_message, "file not found:    ");
  EXPECT_EQ(rows(old, version), 1);
  // The old-version row is kept beside the new one.
  EXPECT_EQ(rows(old, "older_model_v1"), 1);
  EXPECT_EQ(rows(current, version), 1);
  // One progress event per selected subject.
  EXPECT_EQ(events_named("index-headshots-progress").size(), 2u);

  // Healed subjects are not selected again; the blank path is, every time.
  EXPECT_EQ(heal_organization_embeddings(db(), app(), 1).total, 1);
  // No subjects at all.
  const auto before = events_named("index-headshots-progress").size();
  // Organization 2 has no subjects, so nothing is selected and no event is sent.
  const HeadshotIndexSummary empty = heal_organization_embeddings(db(), app(), 2);
  EXPECT_EQ(empty.total, 0);
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(events_named("index-headshots-progress").size(), before);
}

TEST_F(Heal, WithoutEngineEverySelectedSubjectErrs) {
  app().engine = nullptr;
  const auto thumb = write("thumb.png", headshot_bytes(".png"));
  const auto a = subject(1, "H-1", thumb);
  embedding(a, "older_model_v1");
  // The selected subject errs without an engine, and no row is added.
  const HeadshotIndexSummary s = heal_organization_embeddings(db(), app(), 1);
  ASSERT_EQ(s.total, 1);
  EXPECT_EQ(s.errored, 1);
  EXPECT_EQ(s.items[0].error_message,
            "Local engine unavailable — detection requires the on-device models.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_embeddings"), 1);
}

TEST_F(Heal, NothingToHealIsSilent) {
  app().engine = make_engine();
  const auto thumb = write("thumb.png", headshot_bytes(".png"));
  embedding(subject(1, "H-1", thumb), std::string(app().engine->model_version()));
  fx::LogCapture log(kIndexHeadshotsLogTarget);
  // Returns how many subjects were re-embedded; with every embedding current it is zero, with no
  // info line logged and no embeddings-healed event.
  EXPECT_EQ(heal_embeddings(app()), 0);
  EXPECT_EQ(log.text().find("info"), std::string::npos) << log.text();
  EXPECT_TRUE(events_named("embeddings-healed").empty());
}

TEST_F(Heal, StartupHealWaitsThenReportsTheCount) {
  app().engine = make_engine();
  const auto thumb = write("thumb.png", headshot_bytes(".png"));
  embedding(subject(1, "H-1", thumb), "older_model_v1");
  embedding(subject(2, "H-2", thumb), "older_model_v1");
  fx::LogCapture log(kIndexHeadshotsLogTarget);
  const auto start = std::chrono::steady_clock::now();
  // Starts the heal in the background; the loop polls every 100 ms for up to 30 s for its event.
  launch_embedding_heal(app());
  std::vector<std::pair<std::string, ipc::Json>> healed;
  while (healed.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    healed = events_named("embeddings-healed");
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(healed.size(), 1u);
  // The heal must not report before 8 seconds have passed since launch.
  EXPECT_GE(waited, std::chrono::seconds(8));
  // The payload is the bare count across both organizations.
  EXPECT_EQ(healed[0].second.dump(), "2");
  EXPECT_NE(log.text().find("info embedding heal complete: 2 subject(s) re-embedded"),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace tessary::processing
