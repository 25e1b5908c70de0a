// Jersey re-reading through the command table: which headshot each subject is read from,
// each subject's status, event and stored number.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "face/embedding.h"
#include "headshot_fixture.h"
#include "processing/reindex_ocr.h"
#include "support/log_capture.h"

namespace tessary::processing {
namespace {

namespace fs = std::filesystem;
namespace fx = tessary::testing;

// Both the face and the blank portraits use this fill, so only portrait_png's boolean tells them
// apart.
constexpr std::array<std::uint8_t, 3> kBlue = {60, 120, 200};
// subject() stores this as every subject's updated_at, and number_of compares against it, so any
// write to updated_at by the reindex shows up as moved.
constexpr const char* kLongAgo = "2000-01-01 00:00:00";

// Builds subjects with embedding rows, reads back each subject's stored number and whether
// updated_at changed, and collects the reindex progress events.
class Reindex : public Headshots {
 protected:
  // One face_embeddings row: a null path is stored as SQL NULL in source_image_path, and
  // created_at is stored as the text given.
  struct Source {
    std::optional<std::string> path;
    const char* created_at;
  };

  // A subject with references made at the given times (ids in the order given), its
  // updated_at far in the past.
  std::int64_t subject(std::int64_t org, const std::string& name, std::vector<Source> sources,
                       std::optional<std::string> thumbnail = std::nullopt,
                       std::optional<std::string> jersey = std::nullopt) {
    // The subject and its embeddings go through one writer connection, so getLastInsertRowid reads
    // the subject's id before any embedding insert replaces it.
    auto w = db().writer();
    SQLite::Statement s(
        *w,
        "INSERT INTO subjects (external_id, display_name, organization_id, "
        "thumbnail_path, jersey_number, updated_at) VALUES (?1, ?1, ?2, ?3, ?4, ?5)");
    s.bind(1, name);
    s.bind(2, org);
    // A missing thumbnail or jersey binds NULL rather than an empty string.
    thumbnail ? s.bind(3, *thumbnail) : s.bind(3);
    jersey ? s.bind(4, *jersey) : s.bind(4);
    s.bind(5, kLongAgo);
    s.exec();
    const std::int64_t id = w->getLastInsertRowid();
    // Every reference of every subject gets the same 512 values of 1/512, so only path and
    // created_at tell the cases apart.
    const auto blob = face::embedding_to_blob(std::vector<float>(512, 1.0f / 512));
    // Rows are inserted in list order, so ids rise with it; cedar's two equal timestamps differ
    // only by this order.
    for (const auto& src : sources) {
      SQLite::Statement e(*w,
                          "INSERT INTO face_embeddings (subject_id, embedding, source_image_path, "
                          "quality_score, model_version, created_at) VALUES (?1, ?2, ?3, 0.9, "
                          "'adaface_ir101_ft_v2', ?4)");
      e.bind(1, id);
      e.bind(2, blob.data(), static_cast<int>(blob.size()));
      src.path ? e.bind(3, *src.path) : e.bind(3);
      e.bind(4, src.created_at);
      e.exec();
    }
    return id;
  }

  // Returns the stored jersey, nullopt when NULL, and whether updated_at no longer equals
  // kLongAgo.
  std::pair<std::optional<std::string>, bool> number_of(std::int64_t id) {
    auto w = db().writer();
    SQLite::Statement q(*w, "SELECT jersey_number, updated_at <> ?2 FROM subjects WHERE id = ?1");
    q.bind(1, id);
    q.bind(2, kLongAgo);
    EXPECT_TRUE(q.executeStep());
    std::optional<std::string> n;
    if (!q.getColumn(0).isNull()) n = q.getColumn(0).getString();
    return {n, q.getColumn(1).getInt() == 1};
  }

  // Events accumulate over the whole test, so EngineOutcomes counts them before and after each
  // run.
  std::vector<ipc::Json> progress() {
    std::vector<ipc::Json> out;
    for (auto& e : events_named("reindex-ocr-progress")) out.push_back(e.second);
    return out;
  }
};

// Every organization's subjects in one case-insensitive name order, each read from the
// right headshot, with the outcome its headshot gives.
TEST_F(Reindex, ReadsEverySubjectInNameOrderFromItsEarliestHeadshot) {
  // The engine reads "07" from any face it finds, so each updated case expects "07".
  app().engine = make_red_cell_engine("07");
  const auto face = write("face.png", portrait_png(kBlue, true));
  const auto blank = write("blank.png", portrait_png(kBlue, false));
  const auto png_named_jpg = write("png-inside.jpg", portrait_png(kBlue, true));
  const auto png_named_heic = write("png-inside.heic", portrait_png(kBlue, true));
  // Never written, so reading it fails with "No such file or directory".
  const auto gone = (files_ / "gone.png").string();

  struct Case {
    std::int64_t org;
    std::string name;
    std::vector<Source> sources;
    std::optional<std::string> thumbnail;
    std::optional<std::string> jersey_before;
    std::string status;
    std::string message;  // "" for null; a prefix when it ends in "…"
    std::optional<std::string> jersey_after;
  };
  // Listed in processing order: by name ignoring case, with organizations 1 and 2 mixed. Alder
  // reads face, dated 2020, before gone, dated 2021. Birch passes over its earlier "alternate:"
  // path. Fir's earliest source is gone, so it errors even though face is listed. Elm's null and
  // empty paths fall back to the thumbnail. Dogwood has neither a path nor a thumbnail. Ivy
  // already holds "07" and is still updated. Hazel's and Juniper's files are PNG data under other
  // extensions.
  const std::vector<Case> cases = {
      {2, "alder", {{gone, "2021-01-01"}, {face, "2020-01-01"}}, {}, {}, "updated", "", "07"},
      {1,
       "Birch",
       {{"alternate:detection_id=3", "2019-01-01"}, {face, "2020-01-01"}},
       {},
       {},
       "updated",
       "",
       "07"},
      {2, "cedar", {{face, "2020-01-01"}, {gone, "2020-01-01"}}, {}, {}, "updated", "", "07"},
      {1,
       "Dogwood",
       {{std::nullopt, "2020-01-01"}},
       {},
       "31",
       "skipped",
       "No headshot source available (no embedding source path, no thumbnail).",
       "31"},
      {1, "elm", {{std::nullopt, "2020-01-01"}, {"", "2020-02-01"}}, face, {}, "updated", "", "07"},
      {2,
       "Fir",
       {{gone, "2020-01-01"}, {face, "2021-01-01"}},
       {},
       "12",
       "error",
       "detect failed: reading " + gone + ": No such file or directory",
       "12"},
      {1,
       "ginkgo",
       {{blank, "2020-01-01"}},
       {},
       "12",
       "no_digits",
       "No face detected in headshot.",
       "12"},
      {1, "Hazel", {{png_named_jpg, "2020-01-01"}}, {}, {}, "error", "image open failed: …", {}},
      {2, "ivy", {}, face, "07", "updated", "", "07"},
      {2,
       "Juniper",
       {{png_named_heic, "2020-01-01"}},
       {},
       {},
       "error",
       "image open failed: unsupported image format: heic",
       {}},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    ids.push_back(subject(c.org, c.name, c.sources, c.thumbnail, c.jersey_before));
  }

  // Created before the command runs so that it captures Fir's warning, which is checked at the
  // end.
  fx::LogCapture log(kReindexLogTarget);
  // A null organizationId covers both organizations: alder, Birch, cedar, elm and ivy are updated
  // (5), ginkgo has no digits, Dogwood is skipped, and Fir, Hazel and Juniper error (3).
  const ipc::Json out = ok("processing_reindex_jersey_numbers", {{"organizationId", nullptr}});
  EXPECT_EQ(out.dump(), R"({"total":10,"updated":5,"no_digits":1,"skipped_no_source":1,)"
                        R"("errored":3})");
  const auto events = progress();
  // One event per subject, so events[i] matches cases[i] only while the list keeps the command's
  // order.
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const ipc::Json& e = events[i];
    EXPECT_EQ(e["total"], cases.size());
    EXPECT_EQ(e["completed"], i + 1);
    EXPECT_EQ(e["current_subject_id"], ids[i]);
    EXPECT_EQ(e["current_display_name"], c.name);
    EXPECT_EQ(e["status"], c.status);
    // The new number is given only with status updated and is null otherwise.
    EXPECT_EQ(e["new_jersey_number"],
              c.status == "updated" ? ipc::Json(*c.jersey_after) : ipc::Json());
    if (c.message.empty()) {
      EXPECT_TRUE(e["error_message"].is_null()) << e;
    } else if (c.message.ends_with("…")) {
      // Removes the ellipsis by its UTF-8 byte length, since "…" is more than one byte.
      const std::string prefix = c.message.substr(0, c.message.size() - std::string("…").size());
      EXPECT_TRUE(e["error_message"].get<std::string>().starts_with(prefix)) << e;
    } else {
      EXPECT_EQ(e["error_message"], c.message);
    }
    const auto [number, moved] = number_of(ids[i]);
    EXPECT_EQ(number, c.jersey_after);
    EXPECT_EQ(moved, c.status == "updated") << "updated_at moves with an update only";
  }
  // Fir's failure is also logged as a warning that names the missing path twice.
  EXPECT_NE(log.text().find("warning reindex: local detect failed for " + gone + ": reading " +
                            gone + ": No such file or directory"),
            std::string::npos)
      << log.text();
}

// One organization, a subject per case under its own engine; a subject of the other
// organization is never read.
TEST_F(Reindex, EngineOutcomes) {
  const auto face = write("face.png", portrait_png(kBlue, true));
  const fs::path dng = write_linear_dng(files_ / "DSC_0003.dng");
  // A readable subject in organization 2; since every run below asks for organization 1 and
  // expects a total of 1, this subject is never counted.
  subject(2, "outsider", {{face, "2020-01-01"}});
  struct Case {
    const char* name;
    // Run before each case's subject is made; what it sets stays for later cases, which is why the
    // trigger case comes last.
    std::function<void(Reindex&)> engine;
    std::string source;
    std::optional<std::string> jersey_before;
    std::string status;
    std::string message;
    std::optional<std::string> jersey_after;
  };
  const std::vector<Case> cases = {
      {"no engine", [](Reindex& t) { t.app().engine = nullptr; }, face, "12", "error",
       "detect failed: local face engine unavailable for " + face +
           " — the on-device models are required",
       "12"},
      {"three digits", [](Reindex& t) { t.app().engine = t.make_red_cell_engine("123"); }, face,
       "12", "no_digits", "", "12"},
      {"no jersey models",
       [](Reindex& t) { t.app().engine = t.make_red_cell_engine(std::nullopt); },
       face,
       {},
       "no_digits",
       "",
       {}},
      {"raw headshot", [](Reindex& t) { t.app().engine = t.make_engine({}, "45"); }, dng.string(),
       "12", "updated", "", "45"},
      {"update refused",
       [](Reindex& t) {
         t.app().engine = t.make_red_cell_engine("07");
         auto w = t.db().writer();
         w->exec(
             "CREATE TRIGGER numbers_frozen BEFORE UPDATE OF jersey_number ON subjects BEGIN "
             "SELECT RAISE(ABORT, 'numbers are frozen'); END");
       },
       face, "12", "error", "DB update failed: numbers are frozen", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.engine(*this);
    {
      auto w = db().writer();
      // Drops the previous case's subject so each run sees only one subject; the block closes the
      // writer handle before subject() takes another.
      w->exec("DELETE FROM subjects WHERE organization_id = 1");
    }
    const auto id = subject(1, "only", {{c.source, "2020-01-01"}}, {}, c.jersey_before);
    // The event list keeps earlier runs, so only the one new event is checked.
    const std::size_t before = progress().size();
    const ipc::Json out = ok("processing_reindex_jersey_numbers", {{"organizationId", 1}});
    EXPECT_EQ(out["total"], 1);
    const auto events = progress();
    ASSERT_EQ(events.size(), before + 1);
    const ipc::Json& e = events.back();
    EXPECT_EQ(e["current_subject_id"], id);
    EXPECT_EQ(e["status"], c.status);
    // Unlike the first test, the message is matched exactly, and an empty string means null.
    EXPECT_EQ(e["error_message"], c.message.empty() ? ipc::Json() : ipc::Json(c.message));
    const auto [number, moved] = number_of(id);
    EXPECT_EQ(number, c.jersey_after);
    EXPECT_EQ(moved, c.status == "updated");
  }
}

// With no subjects, a missing engine is never reached: all counts are zero and no event is sent.
TEST_F(Reindex, NoSubjectsGivesZeros) {
  app().engine = nullptr;
  EXPECT_EQ(ok("processing_reindex_jersey_numbers", ipc::Json::object()).dump(),
            R"({"total":0,"updated":0,"no_digits":0,"skipped_no_source":0,"errored":0})");
  EXPECT_TRUE(progress().empty());
}

}  // namespace
}  // namespace tessary::processing
