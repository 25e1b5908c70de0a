// Enrolment from a folder through the command table: the walk, each photo's outcome, the
// references and thumbnail it leaves, and the database failures that end it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "catalog/browse_cache.h"
#include "catalog/fixtures.h"
#include "face/embedding.h"
#include "face/local/pipeline.h"
#include "headshot_fixture.h"
#include "processing/enroll.h"
#include "processing/index_headshots.h"
#include "processing/thumbnails.h"

namespace tessary::processing {
namespace {

namespace fs = std::filesystem;
namespace fx = tessary::testing;

// Face colours of the default engine's face square and how their embeddings relate: `kRed`
// and `kOrange` are far enough apart for both to be kept as references, close enough for
// neither to look implausible against the other.
constexpr std::array<std::uint8_t, 3> kRed = {255, 0, 0};
// FaceColoursRelateAsTheGateTestsAssume checks this pairing, so changing either colour can move
// their similarity out of the band between the two thresholds the later tests rely on.
constexpr std::array<std::uint8_t, 3> kOrange = {255, 128, 0};
// A face square the red-cell engine sees nothing in unless the red cell is drawn.
constexpr std::array<std::uint8_t, 3> kBlue = {60, 120, 200};

// Only the start of the gated message; the tests append the similarity to it with two decimals, as
// in " (similarity 1.00)" for two copies of one photo.
constexpr std::string_view kNearDuplicate = "Nearly identical to an existing reference";
// Compared whole with the error_message of every event when the subject starts with three
// alternates, so the number in the text must match the cap those tests hit.
constexpr std::string_view kReferenceLimit =
    "Reference limit reached (3) for this subject — remove one in the References panel before "
    "adding another.";

// Adds helpers to make subjects, photo folders and files, call the enrol command, and read back
// its events and stored rows. Events pile up across runs within one test, so tests record a
// `before` size and look only past it.
class Enrol : public Headshots {
 protected:
  // Inserts a subject in organization 1 whose external_id comes from the current row count (E-0,
  // E-1, ...), so repeated calls do not collide while no subject is deleted; returns the new
  // rowid.
  std::int64_t subject(const char* thumbnail = nullptr) {
    auto w = db().writer();
    SQLite::Statement s(*w,
                        "INSERT INTO subjects (external_id, display_name, organization_id, "
                        "thumbnail_path) VALUES ('E-' || (SELECT COUNT(*) FROM subjects), 'Eve', "
                        "1, ?1)");
    // Without a thumbnail the column is bound to SQL NULL; callers can also pass a blank or a real
    // path to test how a set thumbnail is treated.
    if (thumbnail) {
      s.bind(1, thumbnail);
    } else {
      s.bind(1);
    }
    s.exec();
    // Read while the same writer is still held, so it is this insert's id.
    return w->getLastInsertRowid();
  }

  // Creates the folder and any parents under the test's temporary directory; an existing folder is
  // reused, so cases pick distinct names to keep earlier files out of later walks.
  fs::path folder(const std::string& name) {
    const fs::path p = files_ / name;
    fs::create_directories(p);
    return p;
  }

  // Creates parent folders first so nested paths like sub/deeper/c.jpeg need one call; the bytes
  // are written unchanged in binary mode.
  static void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // Calls the command through the real table; `recursive` is always sent because the command
  // rejects a call without it (see ArgumentsAreRequired).
  fx::CommandReply enrol(std::int64_t subject_id, const fs::path& dir, bool recursive = false) {
    return call("processing_enroll_subject_from_folder",
                {{"subjectId", subject_id}, {"folder", dir.string()}, {"recursive", recursive}});
  }

  // Every enroll-progress payload so far, in the order emitted, across all runs in the test.
  std::vector<ipc::Json> progress() {
    std::vector<ipc::Json> out;
    for (auto& e : events_named("enroll-progress")) out.push_back(e.second);
    return out;
  }

  // The events so far by photo path.
  std::map<std::string, ipc::Json> by_path() {
    // A later event for the same path overwrites an earlier one.
    std::map<std::string, ipc::Json> out;
    for (const auto& e : progress()) out[e["current_path"]] = e;
    return out;
  }

  // One face_embeddings row as read back: source path, quality score and model version.
  struct Row {
    std::string source;
    double quality = 0;
    std::string version;
  };
  // Rows come in insert order (ORDER BY id) and include any alternates; each embedding blob is
  // checked to be 2048 bytes, the size of 512 four-byte floats.
  std::vector<Row> references(std::int64_t subject_id) {
    std::vector<Row> out;
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "SELECT source_image_path, quality_score, model_version, length(embedding) "
                        "FROM face_embeddings WHERE subject_id = ?1 ORDER BY id");
    q.bind(1, subject_id);
    while (q.executeStep()) {
      EXPECT_EQ(q.getColumn(3).getInt(), 2048);
      out.push_back(
          {q.getColumn(0).getString(), q.getColumn(1).getDouble(), q.getColumn(2).getString()});
    }
    return out;
  }

  // nullopt both when the subject row does not exist and when its thumbnail_path is NULL.
  std::optional<std::string> thumbnail_of(std::int64_t subject_id) {
    auto w = db().writer();
    SQLite::Statement q(*w, "SELECT thumbnail_path FROM subjects WHERE id = ?1");
    q.bind(1, subject_id);
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return q.getColumn(0).getString();
  }

  // Alternates of another recogniser: they count towards the cap but take no part in the
  // similarity tests of the current one.
  void add_alternates(std::int64_t subject_id, int n) {
    // Each alternate is a 512-value uniform vector under a model_version other than the engine's,
    // with a source path starting "alternate:" that the cap test filters on.
    const auto blob = face::embedding_to_blob(std::vector<float>(512, 1.0f / 512));
    auto w = db().writer();
    for (int i = 0; i < n; ++i) {
      SQLite::Statement s(*w,
                          "INSERT INTO face_embeddings (subject_id, embedding, source_image_path, "
                          "quality_score, model_version) VALUES (?1, ?2, ?3, 0.9, ?4)");
      s.bind(1, subject_id);
      s.bind(2, blob.data(), static_cast<int>(blob.size()));
      s.bind(3, "alternate:detection_id=" + std::to_string(i + 1));
      s.bind(4, "older_recogniser_v1");
      s.exec();
    }
  }
};

// The two colours must relate as the tests below assume, under the recogniser they use.
TEST_F(Enrol, FaceColoursRelateAsTheGateTestsAssume) {
  app().engine = make_engine();
  const auto red = write("red.png", portrait_png(kRed));
  const auto orange = write("orange.png", portrait_png(kOrange));
  // Each portrait must give exactly one face, or the [0] below would not be the face square's
  // embedding.
  const auto a = face::embed_subject_headshot(*app().engine, red, true);
  const auto b = face::embed_subject_headshot(*app().engine, orange, true);
  ASSERT_EQ(a.faces.size(), 1u);
  ASSERT_EQ(b.faces.size(), 1u);
  // The similarity must fall in [kMinimumReferenceSimilarity, kNearDuplicateSimilarity): below the
  // lower bound orange would look implausible against red, at or above the upper one it would be
  // gated as a near-duplicate.
  const float s = face::cosine_similarity(a.faces[0].embedding, b.faces[0].embedding);
  EXPECT_GE(s, face::kMinimumReferenceSimilarity);
  EXPECT_LT(s, face::kNearDuplicateSimilarity);
}

// The walk without an engine: every photo found is reported, as "error" with the engine
// text, and nothing else is touched.
TEST_F(Enrol, WalkTakesPhotoFilesAndNeverFollowsLinks) {
  // With no engine every photo fails the same way, so the reply and events show exactly which
  // files the walk picked up.
  app().engine = nullptr;
  const fs::path root = folder("shoot");
  const fs::path elsewhere = folder("elsewhere");
  const std::string png = portrait_png(kRed);
  // To be taken at the top level: a.jpg, the hidden .hidden.jpg, the upper-case UPPER.PNG and the
  // raw shot.cr2; sub/b.png and sub/deeper/c.jpeg only when the walk is recursive.
  put(root / "a.jpg", png);
  put(root / ".hidden.jpg", png);
  put(root / "UPPER.PNG", png);
  // Both hold PNG bytes yet must be skipped, so the choice goes by extension, not by content.
  put(root / "notes.txt", png);
  put(root / "noextension", png);
  put(root / "shot.cr2", "raw bytes");
  put(root / "sub" / "b.png", png);
  put(root / "sub" / "deeper" / "c.jpeg", png);
  put(elsewhere / "d.jpg", png);
  // A link to a folder and a link to a file at the top, and a folder link inside sub; neither the
  // links nor d.jpg behind them may appear in either walk.
  fs::create_directory_symlink(elsewhere, root / "linked");
  fs::create_symlink(elsewhere / "d.jpg", root / "link.jpg");
  fs::create_directory_symlink(elsewhere, root / "sub" / "linked");

  // Extensions match regardless of case, and hidden files are not skipped.
  const std::set<std::string> top = {(root / "a.jpg").string(), (root / ".hidden.jpg").string(),
                                     (root / "UPPER.PNG").string(), (root / "shot.cr2").string()};
  std::set<std::string> tree = top;
  tree.insert((root / "sub" / "b.png").string());
  tree.insert((root / "sub" / "deeper" / "c.jpeg").string());

  const auto id = subject();
  struct Case {
    const char* name;
    fs::path dir;
    bool recursive;
    std::set<std::string> expected;
  };
  // A missing folder is not a command error: like an empty folder it gives zero files scanned and
  // no events.
  const std::vector<Case> cases = {
      {"one level", root, false, top},
      {"whole tree", root, true, tree},
      {"missing folder", files_ / "no-such-folder", true, {}},
      {"empty folder", folder("empty"), true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events accumulate across cases, so each case inspects only those past this index.
    const std::size_t before = progress().size();
    const auto r = enrol(id, c.dir, c.recursive);
    ASSERT_TRUE(r.ok) << r.value;
    const auto n = static_cast<std::int64_t>(c.expected.size());
    // With no engine each file counts as errored, so errored equals files_scanned and nothing is
    // added, gated or counted as no face; comparing dumps also catches any extra field.
    EXPECT_EQ(r.value.dump(), ipc::Json({{"subject_id", id},
                                         {"files_scanned", n},
                                         {"embeddings_added", 0},
                                         {"no_face", 0},
                                         {"errored", n},
                                         {"gated", 0}})
                                  .dump());
    const auto events = progress();
    ASSERT_EQ(events.size() - before, c.expected.size());
    std::set<std::string> seen;
    for (std::size_t i = before; i < events.size(); ++i) {
      const auto& e = events[i];
      // completed runs 1, 2, ... within this run and total is the run's file count; current_path
      // is copied from the event itself because the order is the file system's.
      EXPECT_EQ(e.dump(), ipc::Json({{"subject_id", id},
                                     {"total", n},
                                     {"completed", i - before + 1},
                                     {"current_path", e["current_path"]},
                                     {"current_status", "error"},
                                     {"error_message", kNoEngineText}})
                              .dump());
      seen.insert(e["current_path"].get<std::string>());
    }
    EXPECT_EQ(seen, c.expected);
  }
  EXPECT_EQ(kNoEngineText.back(), 's') << "the message has no final full stop";
  // No case of the walk left a reference for the subject.
  EXPECT_TRUE(references(id).empty());
}

// Two copies of one photo and a second photo: the first copy and the other photo become
// plain references, the second copy is a near-duplicate; the blank thumbnail is made from
// the first photo stored and is not replaced by the later one.
TEST_F(Enrol, StoresReferencesGatesNearDuplicatesAndSetsTheThumbnailOnce) {
  app().engine = make_engine();
  const std::string version(app().engine->model_version());
  const fs::path dir = folder("shoot");
  put(dir / "red.png", portrait_png(kRed));
  put(dir / "red-copy.png", portrait_png(kRed));
  put(dir / "orange.png", portrait_png(kOrange));
  // A whitespace-only thumbnail counts as unset, so the run writes one.
  const auto id = subject("  \t");

  // red.png and red-copy.png hold the same bytes, so one of them is gated at similarity 1.00;
  // orange lies between the thresholds and is stored, giving 2 added and 1 gated out of 3 scanned.
  const auto r = enrol(id, dir);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value.dump(), ipc::Json({{"subject_id", id},
                                       {"files_scanned", 3},
                                       {"embeddings_added", 2},
                                       {"no_face", 0},
                                       {"errored", 0},
                                       {"gated", 1}})
                                .dump());
  auto outcome = by_path();
  ASSERT_EQ(outcome.size(), 3u);
  EXPECT_EQ(outcome[(dir / "orange.png").string()]["current_status"], "ok");
  EXPECT_TRUE(outcome[(dir / "orange.png").string()]["error_message"].is_null());
  // Which copy comes first is the file system's order.
  std::string stored_copy, gated_copy;
  for (const char* name : {"red.png", "red-copy.png"}) {
    const auto& e = outcome[(dir / name).string()];
    (e["current_status"] == "ok" ? stored_copy : gated_copy) = (dir / name).string();
    // The gated message starts with the near-duplicate text and the two-decimal similarity;
    // anything after that is not checked.
    if (e["current_status"] == "gated") {
      EXPECT_TRUE(e["error_message"].get<std::string>().starts_with(std::string(kNearDuplicate) +
                                                                    " (similarity 1.00)"))
          << e;
    }
  }
  // If both copies had been stored or both gated, one of these strings would still be empty.
  ASSERT_FALSE(stored_copy.empty());
  ASSERT_FALSE(gated_copy.empty());

  const auto rows = references(id);
  ASSERT_EQ(rows.size(), 2u);
  std::set<std::string> sources;
  for (const auto& row : rows) {
    sources.insert(row.source);
    // Each reference stores 0.9, the score of make_engine's default face, and the engine's model
    // version.
    EXPECT_NEAR(row.quality, 0.9, 1e-6);
    EXPECT_EQ(row.version, version);
  }
  EXPECT_EQ(sources, (std::set<std::string>{stored_copy, (dir / "orange.png").string()}));

  // The thumbnail is the one made from the first photo stored.
  std::string first_stored;
  // The first "ok" event in emit order names the photo whose thumbnail should have been kept.
  for (const auto& e : progress()) {
    if (e["current_status"] == "ok") {
      first_stored = e["current_path"];
      break;
    }
  }
  const auto thumb = thumbnail_of(id);
  ASSERT_TRUE(thumb);
  // Thumbnails are written as <data_dir>/thumbnails/<subject id>.jpg.
  EXPECT_EQ(*thumb, (app().paths.data_dir / "thumbnails" / (std::to_string(id) + ".jpg")).string());
  // A second subject lets make_subject_thumbnail rebuild the expected image from first_stored
  // under another id; byte equality shows the run used that photo and was not overwritten by the
  // later one.
  const auto other = subject();
  const auto expected = make_subject_thumbnail(app(), db(), other, first_stored);
  ASSERT_TRUE(expected);
  EXPECT_EQ(fx::read_bytes(*thumb), fx::read_bytes(*expected));

  // A thumbnail that is set stays, even when its file is gone.
  const auto again = subject("/nowhere/thumb.jpg");
  // The run still succeeds, and the path is neither checked on disk nor replaced.
  ASSERT_TRUE(enrol(again, dir).ok);
  EXPECT_EQ(thumbnail_of(again), "/nowhere/thumb.jpg");
}

// One photo per case; the subject starts without references.
TEST_F(Enrol, PhotoOutcomes) {
  // `engine` registers the engine for the case; `message` judges error_message, which must be null
  // for both the no_face and ok outcomes.
  struct Case {
    const char* name;
    std::function<void(Enrol&)> engine;
    std::string bytes;
    std::string status;
    std::function<bool(const ipc::Json&)> message;
  };
  auto none = [](const ipc::Json& m) { return m.is_null(); };
  // Captures the prefix by value so each returned checker outlives this call.
  auto starts = [](std::string prefix) {
    return [prefix](const ipc::Json& m) {
      return m.is_string() && m.get<std::string>().starts_with(prefix);
    };
  };
  // The blue portrait without its red cell gives the red-cell engine no face (no_face, not an
  // error); with the cell drawn it finds one; plain text in photo.jpg fails decoding; no engine
  // reports kNoEngineText exactly.
  const std::vector<Case> cases = {
      {"no face", [](Enrol& t) { t.app().engine = t.make_red_cell_engine(); },
       portrait_png(kBlue, false), "no_face", none},
      {"a face", [](Enrol& t) { t.app().engine = t.make_red_cell_engine(); },
       portrait_png(kBlue, true), "ok", none},
      {"not an image", [](Enrol& t) { t.app().engine = t.make_engine(); }, "not an image", "error",
       starts("decoding image: ")},
      {"no engine", [](Enrol& t) { t.app().engine = nullptr; }, portrait_png(kRed), "error",
       [](const ipc::Json& m) { return m == kNoEngineText; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.engine(*this);
    // Each case gets its own folder so photos of earlier cases are not walked again.
    const fs::path dir = folder(std::string("case-") + c.name);
    put(dir / "photo.jpg", c.bytes);
    const auto id = subject();
    const std::size_t before = progress().size();
    const auto r = enrol(id, dir);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["files_scanned"], 1);
    const auto events = progress();
    ASSERT_EQ(events.size(), before + 1);
    // Exactly one new event was sent, so back() is this case's.
    EXPECT_EQ(events.back()["current_status"], c.status);
    EXPECT_TRUE(c.message(events.back()["error_message"])) << events.back();
    EXPECT_EQ(references(id).size(), c.status == "ok" ? 1u : 0u);
    if (c.status == "ok") {
      // 0.99609375 is the red-cell detector's score, stored as the reference's quality.
      EXPECT_NEAR(references(id)[0].quality, 0.99609375, 1e-9);
    }
  }
}

// A raw photo is embedded from its pipeline preview (the rendition the detection run
// reads) and stored under its own path; its thumbnail comes from the same preview.
TEST_F(Enrol, RawPhotoIsEmbeddedFromItsPreview) {
  app().engine = make_engine();
  const fs::path dir = folder("raw");
  // The DNG has no embedded preview and no image decoder reads it, so a face can only be found
  // through the pipeline preview.
  const fs::path dng = write_linear_dng(dir / "DSC_0001.dng");

  const auto id = subject();
  const auto r = enrol(id, dir);
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(r.value["embeddings_added"], 1) << progress().back();
  // The preview path differs from the DNG's, so the blob comparison below shows the embedding came
  // from the preview.
  const std::string preview = catalog::preview_path_for_pipeline(app(), dng.string());
  ASSERT_NE(preview, dng.string());
  const auto from_preview = face::embed_subject_headshot(*app().engine, preview, true);
  ASSERT_EQ(from_preview.faces.size(), 1u);
  {
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "SELECT source_image_path, embedding FROM face_embeddings WHERE "
                        "subject_id = ?1");
    q.bind(1, id);
    ASSERT_TRUE(q.executeStep());
    // The stored source path is the DNG's own, not the preview's.
    EXPECT_EQ(q.getColumn(0).getString(), dng.string());
    const auto* bytes = static_cast<const std::uint8_t*>(q.getColumn(1).getBlob());
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + q.getColumn(1).getBytes()),
              face::embedding_to_blob(from_preview.faces[0].embedding));
  }
  // Only that a thumbnail was set is checked, not its bytes.
  EXPECT_TRUE(thumbnail_of(id)) << "the thumbnail comes from the preview";
}

// A subject at the alternate cap refuses every photo, however plain.
TEST_F(Enrol, SubjectAtTheAlternateCapGatesEveryPhoto) {
  app().engine = make_engine();
  const fs::path dir = folder("shoot");
  put(dir / "red.png", portrait_png(kRed));
  put(dir / "orange.png", portrait_png(kOrange));
  const auto id = subject();
  // Three alternates from another recogniser fill the cap although none takes part in the
  // similarity tests for these photos.
  add_alternates(id, 3);
  const auto r = enrol(id, dir);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["gated"], 2);
  // Every event in this test so far is from this run, so each must carry the limit message.
  for (const auto& e : progress()) EXPECT_EQ(e["error_message"], kReferenceLimit);
  // Nothing but the alternates was stored for any subject.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_embeddings WHERE source_image_path NOT LIKE "
                  "'alternate:%'"),
            0);

  // Two alternates leave room.
  const auto roomy = subject();
  add_alternates(roomy, 2);
  ASSERT_TRUE(enrol(roomy, dir).ok);
  // Four rows: the two alternates plus red and orange.
  EXPECT_EQ(references(roomy).size(), 4u);
}

// A failing store ends the command with the database's text and no event for that photo;
// what was stored before stays.
TEST_F(Enrol, DatabaseFailureEndsTheRunAndKeepsEarlierReferences) {
  app().engine = make_engine();
  const fs::path one = folder("one");
  put(one / "red.png", portrait_png(kRed));
  const auto existing = subject();
  // One stored reference for `existing`, which the failing runs below must leave in place.
  ASSERT_TRUE(enrol(existing, one).ok);
  const std::size_t events_before = progress().size();

  // Subject 999 does not exist, so storing the first acceptable photo fails its foreign key; the
  // command returns SQLite's text as the error and sends no event for that photo.
  EXPECT_EQ(error("processing_enroll_subject_from_folder",
                  {{"subjectId", 999}, {"folder", one.string()}, {"recursive", false}}),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(progress().size(), events_before);
  EXPECT_EQ(references(existing).size(), 1u);

  // The second of two acceptable photos fails to store.
  const fs::path two = folder("two");
  put(two / "red.png", portrait_png(kRed));
  put(two / "orange.png", portrait_png(kOrange));
  const auto id = subject();
  {
    auto w = db().writer();
    // The trigger lets each subject hold one reference and aborts the second insert with its own
    // message.
    w->exec(
        "CREATE TRIGGER one_reference_only BEFORE INSERT ON face_embeddings WHEN (SELECT COUNT(*) "
        "FROM face_embeddings WHERE subject_id = NEW.subject_id) >= 1 BEGIN SELECT RAISE(ABORT, "
        "'no room for another reference'); END");
  }
  // The first photo stored gets its ok event; storing the second fails, ending the run with the
  // trigger's text and no event, while the first row stays.
  EXPECT_EQ(error("processing_enroll_subject_from_folder",
                  {{"subjectId", id}, {"folder", two.string()}, {"recursive", false}}),
            "no room for another reference");
  EXPECT_EQ(progress().size(), events_before + 1);
  EXPECT_EQ(progress().back()["current_status"], "ok");
  EXPECT_EQ(references(id).size(), 1u);
}

// Two enrolments of one photo at once: the gate of the later sees the reference of the
// earlier, so the subject gets it once.
TEST_F(Enrol, TwoRunsAtOnceStoreOnePhotoOnce) {
  app().engine = make_engine();
  const fs::path a = folder("a"), b = folder("b");
  put(a / "red.png", portrait_png(kRed));
  put(b / "red.png", portrait_png(kRed));
  // Three rounds on fresh subjects, so an interleaving where both runs store the photo has more
  // chances to show.
  for (int round = 0; round < 3; ++round) {
    const auto id = subject();
    fx::CommandReply r1, r2;
    std::thread t1([&] { r1 = enrol(id, a); });
    std::thread t2([&] { r2 = enrol(id, b); });
    t1.join();
    t2.join();
    ASSERT_TRUE(r1.ok && r2.ok) << r1.value << r2.value;
    // Across both runs exactly one copy is added and the other is gated as a near-duplicate,
    // whichever thread gets there first.
    EXPECT_EQ(r1.value["embeddings_added"].get<int>() + r2.value["embeddings_added"].get<int>(), 1);
    EXPECT_EQ(r1.value["gated"].get<int>() + r2.value["gated"].get<int>(), 1);
    EXPECT_EQ(references(id).size(), 1u);
  }
}

// Omitting `recursive` is rejected during argument parsing with this exact text.
TEST_F(Enrol, ArgumentsAreRequired) {
  EXPECT_EQ(error("processing_enroll_subject_from_folder",
                  {{"subjectId", 1}, {"folder", files_.path().string()}}),
            "invalid args `recursive` for command `processing_enroll_subject_from_folder`: "
            "command processing_enroll_subject_from_folder missing required key recursive");
}

}  // namespace
}  // namespace tessary::processing
