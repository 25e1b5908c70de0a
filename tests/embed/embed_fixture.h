// The real command table on a real migrated database, with the catalog's volume look-up:
// jobs of photos the test writes, tagged with the manual tagging command, stamped with the
// real ExifTool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "catalog/volume_identities.h"
#include "db/pool.h"
#include "platform/process.h"
#include "support/command_fixture.h"
#include "support/temp_dir.h"

namespace tessary::testing {

namespace fs = std::filesystem;

// Template fields for the tests' jobs: the subjects' names as a list, the job's own id as
// one text.
inline const char* kStampSet =
    R"({"version":1,"joiner":"; ","fields":[)"
    R"({"target":"PersonInImage","template":"{person_name}","enabled":true},)"
    R"({"target":"UserComment","template":"Job {job_id}","enabled":true}]})";

class EmbedFixture : public ::testing::Test, public CommandFixture {
 public:
  EmbedFixture() {
    app_.volumes = std::make_shared<catalog::VolumeIdentities>(
        std::make_shared<platform::SystemVolumeProbe>());
    org_ = insert("INSERT INTO organizations (name) VALUES ('Riverdale')");
  }

  void exec(const std::string& sql) { db().writer()->exec(sql); }
  std::int64_t insert(const std::string& sql) {
    auto w = db().writer();
    w->exec(sql);
    return w->getLastInsertRowid();
  }

  std::int64_t job(const std::string& external_id, const std::string& stamp = kStampSet) {
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "INSERT INTO jobs (external_id, name, organization_id, stamp_templates) "
                        "VALUES (?1, ?1, ?2, ?3)");
    q.bind(1, external_id);
    q.bind(2, org_);
    q.bind(3, stamp);
    q.exec();
    return w->getLastInsertRowid();
  }
  std::int64_t subject(const std::string& name) {
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "INSERT INTO subjects (external_id, display_name, organization_id) "
                        "VALUES (?1, ?1, ?2)");
    q.bind(1, name);
    q.bind(2, org_);
    q.exec();
    return w->getLastInsertRowid();
  }
  // A row for `file` as it is (the file need not exist, nor be a photo).
  std::int64_t photo(std::int64_t job_id, const fs::path& file) {
    auto w = db().writer();
    SQLite::Statement q(*w, "INSERT INTO job_photos (job_id, file_path) VALUES (?1, ?2)");
    q.bind(1, job_id);
    q.bind(2, file.string());
    q.exec();
    return w->getLastInsertRowid();
  }
  // Photo files added through the scan command; their ids in the order given.
  std::vector<std::int64_t> scan(std::int64_t job_id, const std::vector<fs::path>& files) {
    ipc::Json paths = ipc::Json::array();
    for (const auto& f : files) paths.push_back(f.string());
    ok("processing_scan_paths", {{"jobId", job_id}, {"paths", paths}});
    std::vector<std::int64_t> ids;
    for (const auto& f : files) {
      auto w = db().writer();
      SQLite::Statement q(*w, "SELECT id FROM job_photos WHERE job_id = ?1 AND file_path = ?2");
      q.bind(1, job_id);
      q.bind(2, f.string());
      ids.push_back(q.executeStep() ? q.getColumn(0).getInt64() : -1);
    }
    return ids;
  }
  // Manual tagging: `subject_ids` become the photo's whole subject set.
  void tag(std::int64_t photo_id, const std::vector<std::int64_t>& subject_ids) {
    ok("processing_set_photo_subjects", {{"photoId", photo_id}, {"subjectIds", subject_ids}});
  }
  std::int64_t detection(std::int64_t photo_id, std::int64_t subject_id) {
    return insert(
        "INSERT INTO face_detections (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, embedding, "
        "matched_subject_id, match_source) VALUES (" +
        std::to_string(photo_id) + ", 1, 2, 3, 4, zeroblob(2048), " + std::to_string(subject_id) +
        ", 'confirmed')");
  }

  ipc::Json embed(std::int64_t job_id) { return ok("processing_embed_job", {{"jobId", job_id}}); }

  struct Row {
    std::string status;
    std::optional<std::string> error_message, stamped_values;
  };
  Row row(std::int64_t photo_id) {
    auto w = db().writer();
    SQLite::Statement q(
        *w, "SELECT status, error_message, stamped_values FROM job_photos WHERE id = ?1");
    q.bind(1, photo_id);
    EXPECT_TRUE(q.executeStep()) << photo_id;
    auto opt = [&](int i) {
      return q.getColumn(i).isNull() ? std::nullopt
                                     : std::optional<std::string>(q.getColumn(i).getString());
    };
    return {q.getColumn(0).getString(), opt(1), opt(2)};
  }
  // Every column of the photo's row as SQLite quotes it (type and bytes).
  std::string raw_row(std::int64_t photo_id) {
    auto w = db().writer();
    SQLite::Statement cols(*w, "SELECT name FROM pragma_table_info('job_photos') ORDER BY cid");
    std::string select;
    while (cols.executeStep()) {
      select += (select.empty() ? "" : " || '|' || ") + std::string("quote(") +
                cols.getColumn(0).getString() + ")";
    }
    SQLite::Statement q(*w, "SELECT " + select + " FROM job_photos WHERE id = ?1");
    q.bind(1, photo_id);
    return q.executeStep() ? q.getColumn(0).getString() : "";
  }

  // The payloads of the `processing-progress` events sent so far, in order.
  std::vector<ipc::Json> progress() const {
    std::vector<ipc::Json> out;
    for (const auto& [name, payload] : events_.events()) {
      if (name == "processing-progress") out.push_back(payload);
    }
    return out;
  }

  // ExifTool's value of one tag (lists joined by ", "), without the line break.
  static std::string exiftool_tag(const fs::path& program, const fs::path& file,
                                  const std::string& tag) {
    auto r = platform::run_process(
        {program.string(), "-s3", "-sep", ", ", "-" + tag, "--", file.string()}, {}, {},
        std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

 protected:
  TempDir dir_;  // the photos
  std::int64_t org_ = 0;
};

}  // namespace tessary::testing
