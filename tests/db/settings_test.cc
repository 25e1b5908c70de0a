// The settings commands, through the dispatcher on a real database and through the CLI.
#include <gtest/gtest.h>

#include <future>

#include "app_config.h"
#include "commands/registry.h"
#include "db_fixture.h"
#include "dispatcher.h"
#include "support/cli.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

// The seeded rows of a new database, in key order.
const char* const kSeededKeys[] = {
    "auto_stamp_threshold",
    "candidate_noise_floor",
    "default_stamp_templates",
    "detect_status",
    "detection_quality_threshold",
    "inference_mode",
    "match_threshold",
    "min_bbox_pct_of_largest",
    "vps_api_key",
    "vps_base_url",
};

// Each test gets its own temporary folder and database file, so rows written in one test never
// reach another; commands go through a Dispatcher built from build_command_table().
class SettingsCommands : public ::testing::Test {
 protected:
  // The body runs only after every member, dispatcher_ included, is built; opening the fresh
  // app.db also seeds it, as the match_threshold read in the first test shows.
  SettingsCommands() : app_(events_, pools_) { app_.db = db::DbPool::open(dir_ / "app.db"); }

  // The result, or the error text as a JSON string with ok = false.
  std::pair<bool, ipc::Json> call(const std::string& name, const std::string& payload) {
    // The callbacks capture this stack-held promise by reference, so f.get() has to block here
    // until one of them fires; if neither resolve nor reject is ever called, the call never
    // returns.
    std::promise<std::pair<bool, ipc::Json>> p;
    Invocation inv;
    inv.command = name;
    inv.payload = ipc::parse_payload(payload);
    inv.resolve = [&p](ipc::Json v) { p.set_value({true, std::move(v)}); };
    inv.reject = [&p](std::string e) { p.set_value({false, std::move(e)}); };
    auto f = p.get_future();
    dispatcher_.dispatch(std::move(inv));
    return f.get();
  }

  // EXPECT rather than ASSERT: a rejected command marks the test failed but still returns the
  // error text, so the remaining checks run.
  ipc::Json ok(const std::string& name, const std::string& payload) {
    auto [good, v] = call(name, payload);
    EXPECT_TRUE(good) << name << " " << payload << ": " << v;
    return v;
  }

  TempDir dir_;
  RecordingEventSink events_;
  TaskPools pools_{2, 2};
  AppState app_;
  // Members are built in declaration order, so events_ and pools_ exist before app_ uses them, and
  // app_ exists before the dispatcher is given it; reordering these fields would hand out unbuilt
  // objects.
  Dispatcher dispatcher_{app_, build_command_table()};
};

// settings_set writes over an existing key instead of adding a row, and settings_get resolves with
// null rather than rejecting when no row exists.
TEST_F(SettingsCommands, GetSetAndListFollowTheStoredRows) {
  EXPECT_EQ(ok("settings_get", R"({"key":"theme"})"), nullptr);  // never written: no error
  // Seeded values are stored as text, so the threshold comes back as the JSON string "0.65", not
  // as a number.
  EXPECT_EQ(ok("settings_get", R"({"key":"match_threshold"})"), "0.65");

  EXPECT_EQ(ok("settings_set", R"({"key":"theme","value":"dark"})"), nullptr);
  EXPECT_EQ(ok("settings_set", R"({"key":"theme","value":"light"})"), nullptr);
  EXPECT_EQ(ok("settings_get", R"({"key":"theme"})"), "light");
  {
    auto w = app_.db->writer();
    // One row after two writes to the same key shows that the second set replaced the first.
    EXPECT_EQ(scalar(*w, "SELECT count(*) FROM settings WHERE key = 'theme'"), 1);
  }

  // No value, or null: the row holds NULL.
  ok("settings_set", R"({"key":"theme"})");
  EXPECT_EQ(ok("settings_get", R"({"key":"theme"})"), nullptr);
  ok("settings_set", R"({"key":"","value":null})");
  ok("settings_set", R"({"key":"Z-upper","value":"any text; at all"})");

  ipc::Json list = ok("settings_list", "{}");
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> keys;
  for (const auto& row : list) keys.push_back(row.at("key"));
  // Byte order: the empty key first, upper case before lower case.
  EXPECT_EQ(keys.front(), "");
  // 'Z' is byte 0x5A and every lowercase letter is above 0x60, so "Z-upper" lands right after the
  // empty key and ahead of every seeded key.
  EXPECT_EQ(keys[1], "Z-upper");
  EXPECT_EQ(list[1].at("value"), "any text; at all");
  const auto theme = std::find_if(list.begin(), list.end(),
                                  [](const ipc::Json& r) { return r.at("key") == "theme"; });
  ASSERT_NE(theme, list.end());
  EXPECT_TRUE(theme->at("value").is_null());
  EXPECT_EQ(theme->dump(), R"({"key":"theme","value":null})");
}

TEST_F(SettingsCommands, ArgumentAndTypeErrors) {
  EXPECT_EQ(call("settings_get", "{}"),
            std::make_pair(false, ipc::Json("invalid args `key` for command `settings_get`: "
                                            "command settings_get missing required key key")));
  EXPECT_FALSE(call("settings_set", R"({"key":"theme","value":5})").first);
  {
    auto w = app_.db->writer();
    // Text affinity turns numbers into text; only a blob keeps another type.
    w->exec("INSERT INTO settings (key, value) VALUES ('odd', X'00FF')");
  }
  // settings_get reads only the value column, so the failing column is index 0; settings_list
  // reads key then value, which puts the same column at index 1.
  EXPECT_EQ(call("settings_get", R"({"key":"odd"})"),
            std::make_pair(false, ipc::Json("Invalid column type Blob at index: 0, name: value")));
  EXPECT_EQ(call("settings_list", "{}"),
            std::make_pair(false, ipc::Json("Invalid column type Blob at index: 1, name: value")));
}

TEST(SettingsCli, NewHomeListsTheSeededRowsInKeyOrder) {
  TempDir home;
  auto r = invoke_cli(home.path(), "settings_list", "{}");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ipc::Json list = ipc::Json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& row : list) keys.push_back(row.at("key"));
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(kSeededKeys), std::end(kSeededKeys)));
  EXPECT_EQ(list[0].dump(), R"({"key":"auto_stamp_threshold","value":"0.85"})");
  // Index 2 is default_stamp_templates, a JSON document stored as one text value and compared byte
  // for byte, so its key order and spacing count.
  EXPECT_EQ(
      list[2].at("value"),
      R"({"version":1,"joiner":"; ","fields":[)"
      R"({"target":"UserComment","template":"{event_id}","enabled":true},)"
      R"({"target":"Keywords","template":"{person_name}, {team}, {organization}","enabled":true},)"
      R"({"target":"Caption-Abstract","template":"{person_name} - {team} - {shoot_date}","enabled":false},)"
      R"({"target":"PersonInImage","template":"{person_name}","enabled":true}]})");
}

TEST(SettingsCli, StartUpStopsNonZeroOnANewerDatabase) {
  TempDir home;
  // The first start creates the database; then it is marked as coming from a newer program.
  ASSERT_EQ(invoke_cli(home.path(), "settings_list", "{}").exit_code, 0);
  const auto db_path = home / ".local/share" / config::kIdentifier / "morvane-local.db";
  ASSERT_TRUE(std::filesystem::exists(db_path));
  {
    auto conn = raw_connection(db_path);
    // One past the number of known migrations: with N entries in the list, the file claims version
    // N + 1, newer than anything this build can migrate.
    conn.exec("PRAGMA user_version = " + std::to_string(db::schema_migrations().size() + 1));
  }
  auto r = invoke_cli(home.path(), "settings_list", "{}", "info");
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.out, "");
  // Startup fails with nothing on stdout, and stderr names both the path being opened and the
  // schema-version failure.
  EXPECT_NE(r.err.find("opening db at " + db_path.string()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("failed to open db: database schema version"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tessary::testing
