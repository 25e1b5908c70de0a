// A real migrated database and the real command table, with organizations, subjects,
// categories and jobs made by SQL so the fixtures do not lean on the commands under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "db/db_fixture.h"
#include "ipc/payload.h"
#include "support/command_fixture.h"

namespace tessary::testing {

// Test base that pairs gtest with CommandFixture; every helper opens the fixture database's
// writer, so rows made by SQL and rows made by commands land in the same migrated file.
class JobsTest : public ::testing::Test, public CommandFixture {
 protected:
  void exec(const std::string& sql) { db().writer()->exec(sql); }
  // Returns the first value of the query's result through scalar(), so it also serves to read any
  // single integer column, not only COUNT(*).
  std::int64_t count(const std::string& sql) {
    auto w = db().writer();
    return scalar(*w, sql);
  }
  std::vector<std::string> texts(const std::string& sql) {
    auto w = db().writer();
    return column(*w, sql);
  }
  // The row id is read from the same writer handle that ran the INSERT, before that handle is
  // released, so it names the row just made.
  std::int64_t insert(const std::string& sql) {
    auto w = db().writer();
    w->exec(sql);
    return w->getLastInsertRowid();
  }

  std::int64_t org(const std::string& name) {
    return insert("INSERT INTO organizations (name) VALUES ('" + name + "')");
  }
  // The external id doubles as the display name, so a subject needs only one string.
  std::int64_t subject(std::int64_t org_id, const std::string& external_id) {
    return insert("INSERT INTO subjects (external_id, display_name, organization_id) VALUES ('" +
                  external_id + "', '" + external_id + "', " + std::to_string(org_id) + ")");
  }
  std::int64_t category(std::int64_t org_id, const std::string& name) {
    return insert("INSERT INTO categories (organization_id, name) VALUES (" +
                  std::to_string(org_id) + ", '" + name + "')");
  }
  std::int64_t photo(std::int64_t job_id, const std::string& path,
                     const std::string& status = "pending") {
    return insert("INSERT INTO job_photos (job_id, file_path, status) VALUES (" +
                  std::to_string(job_id) + ", '" + path + "', '" + status + "')");
  }
  // Goes through the jobs_create command rather than SQL so the creation logic under test runs; a
  // null folder leaves source_folder out of the payload entirely, and a non-object answer gives
  // -1.
  std::int64_t create_job(std::int64_t org_id, const std::string& external_id,
                          const ipc::Json& folder = nullptr) {
    ipc::Json p{{"external_id", external_id}, {"name", external_id}, {"organization_id", org_id}};
    if (!folder.is_null()) p["source_folder"] = folder;
    auto v = ok("jobs_create", {{"payload", p}});
    return v.is_object() ? v["id"].get<std::int64_t>() : -1;
  }

  // Keys come out in the Json object's own iteration order, which lets a test compare field order.
  static std::vector<std::string> keys_of(const ipc::Json& record) {
    std::vector<std::string> out;
    for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
    return out;
  }
};

}  // namespace tessary::testing
