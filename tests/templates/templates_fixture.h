// A real migrated database with the template commands behind the real dispatcher, and
// short ways to lay out organizations and jobs with SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "db/columns.h"
#include "support/command_fixture.h"
#include "templates/reader_cases.h"

namespace tessary::testing {

class TemplatesFixture : public ::testing::Test, public CommandFixture {
 public:
  void exec(const std::string& sql) {
    auto w = db().writer();
    w->exec(sql);
  }

  // Binds `text` (NULL when empty) as ?1 of `sql` and returns the new row's id.
  std::int64_t insert(const std::string& sql, const std::optional<std::string>& text) {
    auto w = db().writer();
    SQLite::Statement q(*w, sql);
    db::bind_opt(q, 1, text);
    q.exec();
    return w->getLastInsertRowid();
  }

  std::int64_t add_org(const std::optional<std::string>& stamp = std::nullopt) {
    return insert("INSERT INTO organizations (name, stamp_templates) VALUES ('Riverdale', ?1)",
                  stamp);
  }

  std::int64_t add_job(std::int64_t org, const std::optional<std::string>& stamp = std::nullopt) {
    return insert(
        "INSERT INTO jobs (external_id, name, organization_id, stamp_templates) "
        "VALUES ('J" +
            std::to_string(++jobs_) + "', 'Fall', " + std::to_string(org) + ", ?1)",
        stamp);
  }

  // One text column of the first row of `sql`; empty for NULL or no row.
  std::optional<std::string> text(const std::string& sql) {
    auto w = db().writer();
    SQLite::Statement q(*w, sql);
    if (!q.executeStep()) return std::nullopt;
    return db::column_opt_text(q, 0);
  }

  std::int64_t count(const std::string& sql) {
    auto w = db().writer();
    return w->execAndGet(sql).getInt64();
  }

 private:
  int jobs_ = 0;
};

}  // namespace tessary::testing
