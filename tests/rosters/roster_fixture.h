// A real migrated database behind the real command table, with short ways to call the
// roster commands, to seed rows with SQL and to read what was stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "support/command_fixture.h"

namespace tessary::testing {

// A timestamp no command writes: a row aged to it shows whether a command moved it.
inline constexpr const char* kOldTime = "2001-02-03 04:05:06";

class RosterFixture : public ::testing::Test, public CommandFixture {
 protected:
  void exec(const std::string& sql) {
    auto w = db().writer();
    w->exec(sql);
  }

  std::int64_t count(const std::string& sql) {
    auto w = db().writer();
    return w->execAndGet(sql).getInt64();
  }

  // The text SQLite itself gives for a statement that fails; the statement changes nothing.
  std::string sqlite_error(const std::string& sql) {
    auto w = db().writer();
    try {
      w->exec(sql);
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "expected a failure from " << sql;
    return "";
  }

  // Sets both timestamps of a row to `kOldTime`.
  void age(const std::string& table, std::int64_t id) {
    exec("UPDATE " + table + " SET created_at = '" + kOldTime + "', updated_at = '" + kOldTime +
         "' WHERE id = " + std::to_string(id));
  }

  // The smallest input a roster can be created from.
  static ipc::Json new_roster(const std::string& name, const std::string& kind = "blank") {
    return {{"name", name}, {"teams_json", "[]"}, {"source_kind", kind}, {"auto_update", false}};
  }

  std::int64_t create_roster(const ipc::Json& input) {
    return ok("rosters_create", {{"input", input}}).get<std::int64_t>();
  }

  ipc::Json get_roster(std::int64_t id) { return ok("rosters_get", {{"id", id}}); }

  // Every field of a template input, with values that differ from the table's defaults.
  static ipc::Json new_template(const std::string& name) {
    return {{"name", name},
            {"description", "Varsity games"},
            {"league", "NFHS"},
            {"team_count", 3},
            {"column_count", 4},
            {"columns_config_json", R"({"col2":{"type":"preset","value":"name"}})"},
            {"shortcode_structure", "suffix"},
            {"shortcode_codes_json", R"(["v","w","x",""])"},
            {"coach_code", "coach"},
            {"staff_code", "staff"},
            {"mlb_coach_position_based", false},
            {"mlb_coach_number_based", true},
            {"default_teams_json", R"(["Lions","Bears"])"}};
  }

  std::int64_t create_template(const ipc::Json& input) {
    return ok("roster_templates_create", {{"input", input}}).get<std::int64_t>();
  }

  ipc::Json get_template(std::int64_t id) { return ok("roster_templates_get", {{"id", id}}); }

  static std::vector<std::string> keys(const ipc::Json& record) {
    std::vector<std::string> out;
    for (const auto& [k, v] : record.items()) out.push_back(k);
    return out;
  }

  static std::vector<std::string> names(const ipc::Json& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["name"].get<std::string>());
    return out;
  }
};

}  // namespace tessary::testing
