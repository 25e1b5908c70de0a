// A real migrated database (foreign keys on, as the app has them) and the real command
// table, with short ways to build organizations, subjects, categories and jobs and to look
// at the rows behind the commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_fixture.h"
#include "ipc/payload.h"
#include "support/command_fixture.h"

namespace tessary::testing {

class PeopleTest : public ::testing::Test, public CommandFixture {
 protected:
  // Arguments parsed from text, so a repeated field stays visible to the record reader.
  static ipc::Json parsed(const std::string& text) { return ipc::parse_payload(text); }

  void exec(const std::string& sql) { db().writer()->exec(sql); }
  std::int64_t count(const std::string& sql) {
    auto w = db().writer();
    return scalar(*w, sql);
  }
  std::vector<std::string> texts(const std::string& sql) {
    auto w = db().writer();
    return column(*w, sql);
  }

  std::int64_t org(const std::string& name) {
    return ok("organizations_create", {{"payload", {{"name", name}}}})["id"].get<std::int64_t>();
  }

  std::int64_t subject(std::int64_t org_id, const std::string& external_id, const std::string& name,
                       std::optional<std::int64_t> category = {},
                       std::optional<std::int64_t> subcategory = {}) {
    ipc::Json p{{"external_id", external_id},
                {"display_name", name},
                {"organization_id", org_id},
                {"is_staff", false}};
    if (category) p["category_id"] = *category;
    if (subcategory) p["subcategory_id"] = *subcategory;
    auto v = ok("subjects_create", {{"payload", p}});
    return v.is_object() ? v["id"].get<std::int64_t>() : -1;
  }

  // Categories and jobs by SQL, so these fixtures do not lean on the commands under test.
  std::int64_t category(std::int64_t org_id, const std::string& name) {
    auto w = db().writer();
    SQLite::Statement q(*w, "INSERT INTO categories (organization_id, name) VALUES (?1, ?2)");
    q.bind(1, org_id);
    q.bind(2, name);
    q.exec();
    return w->getLastInsertRowid();
  }
  std::int64_t subcategory(std::int64_t category_id, const std::string& name) {
    auto w = db().writer();
    SQLite::Statement q(*w, "INSERT INTO subcategories (category_id, name) VALUES (?1, ?2)");
    q.bind(1, category_id);
    q.bind(2, name);
    q.exec();
    return w->getLastInsertRowid();
  }
  std::int64_t job(std::int64_t org_id, const std::string& external_id) {
    auto w = db().writer();
    SQLite::Statement q(
        *w, "INSERT INTO jobs (external_id, name, organization_id) VALUES (?1, ?1, ?2)");
    q.bind(1, external_id);
    q.bind(2, org_id);
    q.exec();
    return w->getLastInsertRowid();
  }
  void assign(std::int64_t job_id, std::int64_t subject_id, const std::string& stamp) {
    auto w = db().writer();
    SQLite::Statement q(
        *w, "INSERT INTO job_assignments (job_id, subject_id, stamp_value) VALUES (?1, ?2, ?3)");
    q.bind(1, job_id);
    q.bind(2, subject_id);
    q.bind(3, stamp);
    q.exec();
  }

  // The values of one field of every record of a JSON array, as text.
  static std::vector<std::string> field_of(const ipc::Json& list, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& item : list) {
      out.push_back(item[key].is_string() ? item[key].get<std::string>() : item[key].dump());
    }
    return out;
  }

  static std::vector<std::string> keys_of(const ipc::Json& record) {
    std::vector<std::string> out;
    for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
    return out;
  }
};

}  // namespace tessary::testing
