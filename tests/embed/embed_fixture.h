// A real migrated database, the real command table and catalog, and an event sink that
// notes for every event whether the sending thread held the database writer: jobs of
// photos the test writes, tagged with the manual tagging command, stamped with the real
// ExifTool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "catalog/volume_identities.h"
#include "commands/registry.h"
#include "db/pool.h"
#include "dispatcher.h"
#include "platform/process.h"
#include "support/command_fixture.h"
#include "support/temp_dir.h"

namespace tessary::testing {

namespace fs = std::filesystem;

struct SentEvent {
  std::string name;
  nlohmann::ordered_json payload;
  bool writer_held = false;  // the sending thread held the database writer
};

class WatchingEventSink : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept override {
    bool held = pool_ != nullptr && pool_->writer_held_by_this_thread();
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload, held});
  }
  void watch(db::DbPool* pool) { pool_ = pool; }
  std::vector<SentEvent> named(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<SentEvent> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

 private:
  db::DbPool* pool_ = nullptr;
  mutable std::mutex mu_;
  std::vector<SentEvent> events_;
};

// Template fields for the tests' jobs: the subjects' names as a list, the job's own id as
// one text.
inline const char* kStampSet =
    R"({"version":1,"joiner":"; ","fields":[)"
    R"({"target":"PersonInImage","template":"{person_name}","enabled":true},)"
    R"({"target":"UserComment","template":"Job {job_id}","enabled":true}]})";

class EmbedFixture : public ::testing::Test {
 public:
  EmbedFixture() : app_(events_, pools_), dispatcher_(app_, build_command_table()) {
    app_.paths.data_dir = home_ / "data";
    app_.paths.cache_dir = home_ / "cache";
    app_.paths.resource_dir = home_ / "resources";
    app_.resources.walk_up = false;  // ExifTool only beside the test program
    app_.db = db::DbPool::open(app_.paths.data_dir / "morvane-local.db");
    app_.volumes = std::make_shared<catalog::VolumeIdentities>(
        std::make_shared<platform::SystemVolumeProbe>());
    events_.watch(app_.db.get());
    org_ = insert("INSERT INTO organizations (name) VALUES ('Riverdale')");
  }

  CommandReply call(const std::string& name, const ipc::Json& args = ipc::Json::object()) {
    std::promise<CommandReply> reply;
    Invocation inv;
    inv.command = name;
    inv.payload = args;
    inv.resolve = [&reply](ipc::Json v) { reply.set_value({true, std::move(v)}); };
    inv.reject = [&reply](std::string e) { reply.set_value({false, std::move(e)}); };
    auto answer = reply.get_future();
    dispatcher_.dispatch(std::move(inv));
    return answer.get();
  }
  ipc::Json ok(const std::string& name, const ipc::Json& args = ipc::Json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.value;
    return r.value;
  }
  std::string error(const std::string& name, const ipc::Json& args = ipc::Json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args << ": " << r.value;
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }

  db::DbPool& db() { return *app_.db; }
  AppState& app() { return app_; }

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

  std::vector<SentEvent> progress() const { return events_.named("processing-progress"); }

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
  TempDir home_;
  TempDir dir_;  // the photos
  WatchingEventSink events_;
  TaskPools pools_{2, 2};
  AppState app_;
  Dispatcher dispatcher_;
  std::int64_t org_ = 0;
};

}  // namespace tessary::testing
