// A real migrated database in a temporary folder, with short ways to seed organizations,
// categories, subjects, jobs, photos, detections and kit colour samples by SQL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "db/pool.h"
#include "support/temp_dir.h"

namespace tessary::testing {

// Test fixture that gives each test a fresh database file in its own temporary folder, plus
// helpers that insert rows by SQL and return their row ids, so tests can link organizations,
// subjects, photos and detections by id.
class KitDb : public ::testing::Test {
 protected:
  KitDb() : pool_(db::DbPool::open(tmp_ / "app.db")) {}

  db::DbPool& pool() { return *pool_; }

  // Binds the arguments to ?1, ?2, … in the order given. For example, category(5, "Reds") binds 5
  // to ?1 and "Reds" to ?2. It returns the writer connection's last insert rowid; the same writer
  // is held from prepare to rowid, so the id is the one this insert produced.
  template <class... Args>
  std::int64_t insert(const std::string& sql, const Args&... args) {
    auto w = pool_->writer();
    SQLite::Statement q(*w, sql);
    int i = 0;
    (bind(q, ++i, args), ...);
    q.exec();
    return w->getLastInsertRowid();
  }
  // Runs the query on the writer and returns the first column of its first row as a 64-bit
  // integer, so the query must yield at least one row.
  std::int64_t scalar(const std::string& sql) {
    auto w = pool_->writer();
    return w->execAndGet(sql).getInt64();
  }
  void exec(const std::string& sql) { pool_->writer()->exec(sql); }

  std::int64_t org(const std::string& name = "North") {
    return insert("INSERT INTO organizations (name) VALUES (?1)", name);
  }
  std::int64_t category(std::int64_t org_id, const std::string& name) {
    return insert("INSERT INTO categories (organization_id, name) VALUES (?1, ?2)", org_id, name);
  }
  std::int64_t subject(std::int64_t org_id, const std::string& name,
                       std::optional<std::int64_t> category_id) {
    // ?1 is used twice, so external_id and display_name both take `name`. A nullopt category binds
    // NULL, which leaves the subject uncategorised.
    return insert(
        "INSERT INTO subjects (external_id, display_name, organization_id, category_id) "
        "VALUES (?1, ?1, ?2, ?3)",
        name, org_id, category_id);
  }
  std::int64_t job(std::int64_t org_id, const std::string& name = "J1") {
    return insert("INSERT INTO jobs (external_id, name, organization_id) VALUES (?1, ?1, ?2)", name,
                  org_id);
  }
  std::int64_t photo(std::int64_t job_id, const std::string& path) {
    return insert("INSERT INTO job_photos (job_id, file_path) VALUES (?1, ?2)", job_id, path);
  }
  // A detection with a box, a source, a jersey number and a subject (either may be NULL).
  std::int64_t detection(std::int64_t photo_id, const std::string& source,
                         std::optional<std::string> number, std::optional<std::int64_t> subject_id,
                         double x = 0.1, double y = 0.1, double w = 0.1, double h = 0.1) {
    // The embedding is a fixed one-byte blob. The arguments follow ?1 to ?8 in the column order of
    // the statement.
    return insert(
        "INSERT INTO face_detections (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, embedding, "
        "match_source, ocr_number, matched_subject_id) VALUES (?1, ?2, ?3, ?4, ?5, x'00', ?6, "
        "?7, ?8)",
        photo_id, x, y, w, h, source, number, subject_id);
  }
  // `count` samples of one colour, stored `days_ago` days back.
  void samples(std::int64_t category_id, std::int64_t color, int count,
               const std::string& source = "auto_approved", int days_ago = 0) {
    // Each sample is a separate insert. days_ago becomes a datetime modifier: 3 gives
    // datetime('now', '-3 days'), and 0 gives "-0 days", which is the current time.
    for (int i = 0; i < count; ++i) {
      insert(
          "INSERT INTO category_color_samples (category_id, color_rgb, source, sampled_at) "
          "VALUES (?1, ?2, ?3, datetime('now', ?4))",
          category_id, color, source, "-" + std::to_string(days_ago) + " days");
    }
  }

 private:
  // These overloads pick the SQLite type for each argument. `int` and `std::int64_t` both bind as
  // integers, and string literals go through the `const char*` overload.
  static void bind(SQLite::Statement& q, int i, const std::string& v) { q.bind(i, v); }
  static void bind(SQLite::Statement& q, int i, const char* v) { q.bind(i, v); }
  static void bind(SQLite::Statement& q, int i, std::int64_t v) { q.bind(i, v); }
  static void bind(SQLite::Statement& q, int i, int v) { q.bind(i, v); }
  static void bind(SQLite::Statement& q, int i, double v) { q.bind(i, v); }
  // An engaged optional is bound through the overload for its value type. An empty one calls the
  // index-only bind, which binds NULL.
  template <class T>
  static void bind(SQLite::Statement& q, int i, const std::optional<T>& v) {
    if (v) {
      bind(q, i, *v);
    } else {
      q.bind(i);
    }
  }

  // Declared before pool_, so the folder exists when the constructor opens app.db inside it.
  // Because members are destroyed in reverse order, the pool closes before the folder is removed.
  TempDir tmp_;
  std::shared_ptr<db::DbPool> pool_;
};

}  // namespace tessary::testing
