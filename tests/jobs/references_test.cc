// Reference faces and subject thumbnails kept in order, through the dispatcher on the real
// migrated database, with small JPEG and PNG headshots written by the tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "jobs/jobs_fixture.h"
#include "jobs/references.h"
#include "support/photo_fixtures.h"

namespace tessary::testing {
namespace {

using Ids = std::vector<std::int64_t>;

// Each test gets one organization in o and a temporary directory for image files.
class References : public JobsTest {
 protected:
  void SetUp() override { o = org("North"); }

  // Every reference carries a 2048-byte zero embedding, quality 0.75 and model 'v1'; a missing
  // source is bound as NULL, and created_at is the text the list orders by.
  std::int64_t reference(std::int64_t subject_id, const std::optional<std::string>& source,
                         const std::string& created_at) {
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "INSERT INTO face_embeddings (subject_id, embedding, source_image_path, "
                        "quality_score, created_at, model_version) VALUES (?1, zeroblob(2048), ?2, "
                        "0.75, ?3, 'v1')");
    q.bind(1, subject_id);
    if (source) {
      q.bind(2, *source);
    } else {
      q.bind(2);
    }
    q.bind(3, created_at);
    q.exec();
    return w->getLastInsertRowid();
  }
  // An org_id of 0 means the fixture's organization o; ?1 is used twice so the external id is also
  // the display name.
  std::int64_t subject_with_thumbnail(const std::string& ext,
                                      const std::optional<std::string>& thumb,
                                      std::int64_t org_id = 0) {
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "INSERT INTO subjects (external_id, display_name, organization_id, "
                        "thumbnail_path) VALUES (?1, ?1, ?2, ?3)");
    q.bind(1, ext);
    q.bind(2, org_id ? org_id : o);
    if (thumb) {
      q.bind(3, *thumb);
    } else {
      q.bind(3);
    }
    q.exec();
    return w->getLastInsertRowid();
  }
  std::string file(const std::string& name) { return (files_ / name).string(); }
  // A NULL column comes back from texts() as "<null>" and is turned into nullopt; at(0) throws if
  // the subject does not exist.
  std::optional<std::string> thumbnail_of(std::int64_t subject_id) {
    const auto t =
        texts("SELECT thumbnail_path FROM subjects WHERE id = " + std::to_string(subject_id));
    return t.at(0) == "<null>" ? std::nullopt : std::optional(t.at(0));
  }
  // Keeps the matching events in the order they were recorded.
  std::vector<std::pair<std::string, ipc::Json>> events_named(const std::string& name) {
    std::vector<std::pair<std::string, ipc::Json>> out;
    for (auto& e : events_.events()) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }

  std::int64_t o = 0;
  TempDir files_;
};

// Only the exact lower-case prefix at the very start followed by an optional single sign and
// decimal digits is accepted; leading zeros are allowed, the full int64 range parses, and
// overflow, spaces, hex or a second sign give nullopt.
TEST(AlternateReference, OnlyTheStrictFormNamesADetection) {
  const std::string prefix = "alternate:detection_id=";
  const struct {
    std::optional<std::string> source;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {prefix + "42", 42},
      {prefix + "+42", 42},
      {prefix + "-7", -7},
      {prefix + "007", 7},
      {prefix + "9223372036854775807", INT64_MAX},
      {prefix + "-9223372036854775808", INT64_MIN},
      {prefix, std::nullopt},
      {prefix + "12a", std::nullopt},
      {prefix + "9223372036854775808", std::nullopt},
      {prefix + "-9223372036854775809", std::nullopt},
      {prefix + "+", std::nullopt},
      {prefix + "+-4", std::nullopt},
      {prefix + "++4", std::nullopt},
      {prefix + " 5", std::nullopt},
      {prefix + "5 ", std::nullopt},
      {prefix + "0x1F", std::nullopt},
      {"alternate:detection_id 5", std::nullopt},
      {"Alternate:detection_id=5", std::nullopt},
      {"/pics/alternate:detection_id=5", std::nullopt},
      {"/pics/a.jpg", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jobs::alternate_detection_id(c.source), c.expected) << c.source.value_or("<null>");
  }
}

TEST_F(References, ListNewestFirstWithTheFaceOfEachAlternate) {
  const auto s = subject_with_thumbnail("S-1", std::nullopt);
  const auto job =
      insert("INSERT INTO jobs (external_id, name, organization_id) VALUES ('J', 'J', " +
             std::to_string(o) + ")");
  const auto ph = photo(job, "/shoot/7.jpg");
  // The id 42 is set explicitly so the "+42" reference points at this detection.
  const auto detection = insert(
      "INSERT INTO face_detections (id, photo_id, bbox_x, bbox_y, bbox_w, bbox_h, embedding, "
      "match_source) VALUES (42, " +
      std::to_string(ph) + ", 10.5, 20, 30, 40.25, zeroblob(2048), 'confirmed')");
  // Inserted then deleted, so its id is well formed but has no detection row behind it.
  const auto gone = insert(
      "INSERT INTO face_detections (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, embedding, "
      "match_source) VALUES (" +
      std::to_string(ph) + ", 1, 1, 1, 1, zeroblob(2048), 'confirmed')");
  exec("DELETE FROM face_detections WHERE id = " + std::to_string(gone));
  const std::string prefix = "alternate:detection_id=";

  const auto plus = reference(s, prefix + "+42", "2024-01-09 00:00:00");
  const auto deleted = reference(s, prefix + std::to_string(gone), "2024-01-08 00:00:00");
  const auto bare = reference(s, prefix, "2024-01-07 00:00:00");
  const auto letters = reference(s, prefix + "12a", "2024-01-06 00:00:00");
  const auto huge = reference(s, prefix + "9223372036854775808", "2024-01-05 00:00:00");
  const auto null_source = reference(s, std::nullopt, "2024-01-04 00:00:00");
  const auto headshot = reference(s, "/heads/s1.jpg", "2024-01-10 00:00:00");
  // Another subject's reference is not listed.
  reference(subject_with_thumbnail("S-2", std::nullopt), "/x.jpg", "2024");

  const auto list = ok("processing_list_subject_embeddings", {{"subjectId", s}});
  Ids ids;
  for (const auto& e : list) ids.push_back(e["id"].get<std::int64_t>());
  // Newest first by created_at: headshot (01-10), then plus 09 down to null_source 04; the other
  // subject's row is absent.
  EXPECT_EQ(ids, (Ids{headshot, plus, deleted, bare, letters, huge, null_source}));

  // Integer bbox values come back as floating point, e.g. 20 as 20.0.
  EXPECT_EQ(list[1], (ipc::Json{{"id", plus},
                                {"subject_id", s},
                                {"source_image_path", prefix + "+42"},
                                {"quality_score", 0.75},
                                {"created_at", "2024-01-09 00:00:00"},
                                {"detection_id", detection},
                                {"photo_path", "/shoot/7.jpg"},
                                {"bbox_x", 10.5},
                                {"bbox_y", 20.0},
                                {"bbox_w", 30.0},
                                {"bbox_h", 40.25}}));
  // The detection behind this one was deleted: its id stays, the face does not.
  EXPECT_EQ(list[2]["detection_id"], gone);
  for (const char* key : {"photo_path", "bbox_x", "bbox_y", "bbox_w", "bbox_h"}) {
    EXPECT_EQ(list[2][key], nullptr) << key;
  }
  // Ordinary references: all six fields null.
  for (size_t i : {size_t{0}, size_t{3}, size_t{4}, size_t{5}, size_t{6}}) {
    for (const char* key : {"detection_id", "photo_path", "bbox_x", "bbox_y", "bbox_w", "bbox_h"}) {
      EXPECT_EQ(list[i][key], nullptr) << i << " " << key;
    }
  }
  EXPECT_EQ(list[6]["source_image_path"], nullptr);

  // An unknown subject and a subject with no references both give an empty array.
  EXPECT_EQ(ok("processing_list_subject_embeddings", {{"subjectId", 999}}), ipc::Json::array());
  EXPECT_EQ(ok("processing_list_subject_embeddings",
               {{"subjectId", subject_with_thumbnail("S-3", std::nullopt)}}),
            ipc::Json::array());
}

TEST_F(References, CountsCountAndDelete) {
  EXPECT_EQ(ok("processing_subject_embedding_counts"), ipc::Json::array());
  const auto a = subject_with_thumbnail("A", std::nullopt);
  const auto b = subject_with_thumbnail("B", std::nullopt);
  const auto none = subject_with_thumbnail("C", std::nullopt);
  const auto a1 = reference(a, "/a1.jpg", "2024-01-01");
  reference(b, "/b1.jpg", "2024-01-01");
  reference(a, "/a2.jpg", "2024-01-02");
  reference(b, "/b2.jpg", "2024-01-03");
  reference(a, std::nullopt, "2024-01-03");

  // Only subjects with at least one reference appear; the null-source reference still counts
  // toward a's three.
  EXPECT_EQ(ok("processing_subject_embedding_counts"),
            (ipc::Json{{{"subject_id", a}, {"count", 3}}, {{"subject_id", b}, {"count", 2}}}));
  const struct {
    std::int64_t subject;
    int expected;
  } counts[] = {{a, 3}, {b, 2}, {none, 0}, {12345, 0}};
  for (const auto& c : counts) {
    EXPECT_EQ(ok("processing_subject_embedding_count", {{"subjectId", c.subject}}), c.expected)
        << c.subject;
  }

  // Deleting the same id twice answers null both times and the count stays at 2 after the first.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ok("processing_delete_subject_embedding", {{"embeddingId", a1}}), nullptr) << i;
    EXPECT_EQ(ok("processing_subject_embedding_count", {{"subjectId", a}}), 2) << i;
  }
  EXPECT_EQ(ok("processing_delete_subject_embedding", {{"embeddingId", 777}}), nullptr);
  // Five references minus the one deleted leave four.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_embeddings"), 4);
  // A string id is rejected while the arguments are parsed.
  EXPECT_EQ(error("processing_delete_subject_embedding", {{"embeddingId", "1"}})
                .rfind("invalid args `embeddingId`", 0),
            0u);
}

TEST_F(References, BackfillTriesOnlyTheNewestReference) {
  EXPECT_EQ(
      ok("processing_backfill_thumbnails"),
      (ipc::Json{{"scanned", 0}, {"generated", 0}, {"skipped_no_source", 0}, {"errored", 0}}));

  write_test_image(file("ann.jpg"), 40, 30);
  write_test_image(file("ben.png"), 300, 600);
  // Non-image bytes under a .jpg name, so decoding fails.
  std::ofstream(file("broken.jpg"), std::ios::binary) << "not a jpeg at all";
  const std::string usable = file("ann.jpg");

  // Failing subjects come first: the loop goes on past them.
  const auto missing = subject_with_thumbnail("missing", std::nullopt);
  reference(missing, file("nowhere.jpg"), "2024-01-02");
  const auto broken = subject_with_thumbnail("broken", "");
  reference(broken, file("broken.jpg"), "2024-01-02");
  const auto jpeg = subject_with_thumbnail("jpeg", std::nullopt);
  reference(jpeg, "/gone/older.png", "2024-01-01");
  // Only this newer reference is tried; the older missing path is never opened.
  reference(jpeg, usable, "2024-01-02");
  const auto png = subject_with_thumbnail("png", "");
  reference(png, file("ben.png"), "2024-01-02");
  const auto alternate = subject_with_thumbnail("alternate", std::nullopt);
  reference(alternate, usable, "2024-01-01");
  // The newest reference is an alternate, so the usable older one is not used.
  reference(alternate, "alternate:detection_id=5", "2024-01-02");
  const auto null_newest = subject_with_thumbnail("null", std::nullopt);
  reference(null_newest, usable, "2024-01-01");
  reference(null_newest, std::nullopt, "2024-01-02");
  const auto blank = subject_with_thumbnail("blank", std::nullopt);
  reference(blank, " \t ", "2024-01-02");
  const auto raw = subject_with_thumbnail("raw", std::nullopt);
  reference(raw, file("ann.CR2"), "2024-01-02");
  const auto no_reference = subject_with_thumbnail("bare", std::nullopt);
  // A thumbnail whose file is gone is not looked at again.
  const auto stale = subject_with_thumbnail("stale", file("deleted-thumb.jpg"));
  reference(stale, usable, "2024-01-02");

  EXPECT_EQ(
      ok("processing_backfill_thumbnails"),
      (ipc::Json{{"scanned", 9}, {"generated", 2}, {"skipped_no_source", 5}, {"errored", 2}}));
  // Thumbnails are written as <subject id>.jpg under the data directory, and the first two bytes
  // are the JPEG start-of-image marker.
  const auto thumbs = app().paths.data_dir / "thumbnails";
  EXPECT_EQ(thumbnail_of(jpeg), (thumbs / (std::to_string(jpeg) + ".jpg")).string());
  EXPECT_EQ(thumbnail_of(png), (thumbs / (std::to_string(png) + ".jpg")).string());
  for (const auto s : {jpeg, png}) {
    const std::string bytes = file_bytes(*thumbnail_of(s));
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8") << "a JPEG thumbnail for " << s;
  }
  for (const auto s : {missing, alternate, null_newest, blank, raw, no_reference}) {
    EXPECT_EQ(thumbnail_of(s), std::nullopt) << s;
    EXPECT_FALSE(std::filesystem::exists(thumbs / (std::to_string(s) + ".jpg"))) << s;
  }
  // A failed subject keeps its empty thumbnail and a stale path is left untouched.
  EXPECT_EQ(thumbnail_of(broken), "");
  EXPECT_EQ(thumbnail_of(stale), file("deleted-thumb.jpg"));

  // Made once: the two subjects with thumbnails now are not scanned again.
  EXPECT_EQ(
      ok("processing_backfill_thumbnails"),
      (ipc::Json{{"scanned", 7}, {"generated", 0}, {"skipped_no_source", 5}, {"errored", 2}}));
}

TEST_F(References, EnrolmentWithoutTheEngineReportsEverySubject) {
  // With no engine every selected subject fails with the same message, yet each still gets an item
  // and a progress event.
  app().engine = nullptr;
  write_test_image(file("head.jpg"), 32, 32);
  const auto a = subject_with_thumbnail("E-1", file("head.jpg"));
  const auto b = subject_with_thumbnail("E-2", file("head.jpg"));
  subject_with_thumbnail("E-3", std::nullopt);  // no thumbnail: not selected
  const auto elsewhere = org("South");
  subject_with_thumbnail("F-1", file("head.jpg"), elsewhere);  // another organization

  // Only the two subjects of o with a thumbnail are selected, in id order; E-3 and the other
  // organization's subject are skipped.
  const auto summary = ok("processing_enroll_existing_thumbnails", {{"organizationId", o}});
  EXPECT_EQ(summary["organization_id"], o);
  EXPECT_EQ(summary["total"], 2);
  EXPECT_EQ(summary["created"], 0);
  EXPECT_EQ(summary["errored"], 2);
  const std::string message = "Local engine unavailable — detection requires the on-device models.";
  ASSERT_EQ(summary["items"].size(), 2u);
  const Ids subjects{a, b};
  const auto progress = events_named("index-headshots-progress");
  ASSERT_EQ(progress.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& item = summary["items"][i];
    EXPECT_EQ(item["subject_id"], subjects[i]);
    EXPECT_EQ(item["status"], "error");
    EXPECT_EQ(item["error_message"], message);
    EXPECT_EQ(item["file_path"], file("head.jpg"));
    const auto& payload = progress[i].second;
    EXPECT_EQ(payload["organization_id"], o);
    EXPECT_EQ(payload["total"], 2);
    // completed counts up 1 then 2, reaching total on the last event.
    EXPECT_EQ(payload["completed"], i + 1);
    EXPECT_EQ(payload["current_path"], file("head.jpg"));
    EXPECT_EQ(payload["current_external_id"], i == 0 ? "E-1" : "E-2");
    EXPECT_EQ(payload["status"], "error");
    EXPECT_EQ(payload["error_message"], message);
  }
  // No embeddings are stored when every subject fails.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_embeddings"), 0);

  // An organization with nothing to enrol: an empty summary and no event.
  const auto none = ok("processing_enroll_existing_thumbnails", {{"organizationId", 999}});
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["items"], ipc::Json::array());
  // Still two events: the empty run emitted none.
  EXPECT_EQ(events_named("index-headshots-progress").size(), 2u);
}

}  // namespace
}  // namespace tessary::testing
