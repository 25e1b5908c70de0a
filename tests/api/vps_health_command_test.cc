// processing_vps_health and the API key setting, through the dispatcher on a real
// database, the secret store and a loopback server.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fstream>
#include <future>
#include <sstream>

#include "api/key_setting.h"
#include "commands/registry.h"
#include "core/error.h"
#include "db/pool.h"
#include "db/settings_store.h"
#include "dispatcher.h"
#include "loopback_server.h"
#include "platform/key_store.h"
#include "secrets/store.h"
#include "support/temp_dir.h"

namespace tessary::api {
namespace {

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class VpsHealthCommand : public ::testing::Test {
 protected:
  VpsHealthCommand() : app_(events_, pools_) { app_.db = db::DbPool::open(dir_ / "app.db"); }

  std::pair<bool, ipc::Json> call(const std::string& name, const ipc::Json& args) {
    std::promise<std::pair<bool, ipc::Json>> p;
    Invocation inv;
    inv.command = name;
    inv.payload = args;
    inv.resolve = [&p](ipc::Json v) { p.set_value({true, std::move(v)}); };
    inv.reject = [&p](std::string e) { p.set_value({false, std::move(e)}); };
    auto f = p.get_future();
    dispatcher_.dispatch(std::move(inv));
    return f.get();
  }
  ipc::Json ok(const std::string& name, const ipc::Json& args) {
    auto [good, v] = call(name, args);
    EXPECT_TRUE(good) << name << " " << args << ": " << v;
    return v;
  }
  std::optional<std::string> row(std::string_view key) {
    auto w = app_.db->writer();
    return db::get_setting(*w, key);
  }

  testing::TempDir dir_;
  RecordingEventSink events_;
  TaskPools pools_{2, 2};
  AppState app_;
  Dispatcher dispatcher_{app_, build_command_table()};
};

// Declared first: once a test opens the process-wide store it stays open.
TEST_F(VpsHealthCommand, WithTheSecretStoreClosedTheKeyIsNeitherReadNorWritten) {
  // No session bus, so no Secret Service: the opening fails as it does at start-up.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessary-test-bus", 1);
  ::unsetenv("DISPLAY");
  EXPECT_THROW(secrets::init(dir_ / "data"), Error);

  const ipc::Json unreadable = "the secret store is not open, so the API key cannot be read";
  const ipc::Json unsaved = "the secret store is not open, so the API key cannot be saved";
  EXPECT_EQ(call("settings_get", {{"key", "vps_api_key"}}), std::make_pair(false, unreadable));
  for (const ipc::Json& value : {ipc::Json("k"), ipc::Json(""), ipc::Json()}) {
    EXPECT_EQ(call("settings_set", {{"key", "vps_api_key"}, {"value", value}}),
              std::make_pair(false, unsaved))
        << value;
  }
  EXPECT_EQ(row("vps_api_key"), "") << "never written in the clear instead";
  EXPECT_EQ(call("processing_vps_health", ipc::Json::object()), std::make_pair(false, unreadable));
  EXPECT_EQ(call("catalog_sync_qr", ipc::Json::object()),
            std::make_pair(false, ipc::Json("the secret store is not open, so the pairing token "
                                            "cannot be read")));
  EXPECT_EQ(call("catalog_sync_regenerate", ipc::Json::object()),
            std::make_pair(false, ipc::Json("the secret store is not open, so a new pairing "
                                            "token cannot be stored")));
  // Other settings are unaffected.
  EXPECT_EQ(ok("settings_get", {{"key", "vps_base_url"}}), "https://api.morvane.example");
}

TEST_F(VpsHealthCommand, TheKeyLivesInTheSecretStoreAndReachesTheServer) {
  auto keys = std::make_shared<platform::MemoryKeyStore>();
  secrets::init(dir_ / "data", keys);

  // A key an earlier version kept in the settings table moves into the store.
  {
    auto w = app_.db->writer();
    db::set_setting(*w, "vps_api_key", std::string("key-from-the-table"));
  }
  move_api_key_to_secret_store(*app_.db);
  EXPECT_EQ(row("vps_api_key"), "");
  EXPECT_EQ(ok("settings_get", {{"key", "vps_api_key"}}), "key-from-the-table");

  LoopbackServer server;
  server.routes().Get("/api/local/v1/health", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"ok":true,"version":"1.2"})", "application/json");
  });
  server.start();
  ok("settings_set", {{"key", "vps_base_url"}, {"value", server.url() + "/"}});
  ok("settings_set", {{"key", "vps_api_key"}, {"value", "the-real-key"}});
  EXPECT_EQ(ok("settings_get", {{"key", "vps_api_key"}}), "the-real-key");

  EXPECT_EQ(ok("processing_vps_health", ipc::Json::object()), R"({"ok":true,"version":"1.2"})");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].api_key, "the-real-key");

  // Nowhere in the clear (the fixture itself put the older key in the table, so only the
  // new one is looked for): not in the database files, not in secrets.dat, not in the list.
  for (const char* file : {"app.db", "app.db-wal"}) {
    EXPECT_EQ(file_bytes(dir_ / file).find("the-real-key"), std::string::npos) << file;
  }
  EXPECT_EQ(file_bytes(dir_ / "data" / "secrets.dat").find("the-real-key"), std::string::npos);
  for (const auto& r : ok("settings_list", ipc::Json::object())) {
    if (r.at("key") == "vps_api_key") {
      EXPECT_EQ(r.at("value"), "");
    }
  }

  // Clearing the key: null is stored as null, and the client refuses to call.
  ok("settings_set", {{"key", "vps_api_key"}});
  EXPECT_EQ(ok("settings_get", {{"key", "vps_api_key"}}), nullptr);
  EXPECT_EQ(secrets::store().secrets_get("vps_api_key"), std::nullopt);
  EXPECT_EQ(call("processing_vps_health", ipc::Json::object()),
            std::make_pair(false, ipc::Json("VPS API key not configured — paste your API key in "
                                            "Settings")));
  ok("settings_set", {{"key", "vps_api_key"}, {"value", "k2"}});
  ok("settings_set", {{"key", "vps_base_url"}, {"value", "http://localhost.example.org"}});
  EXPECT_EQ(call("processing_vps_health", ipc::Json::object()).second,
            "VPS Base URL must use https:// (got 'http://localhost.example.org'). Update it in "
            "Settings — it should be https://api.morvane.example.");
  EXPECT_EQ(server.seen().size(), 1u);
}

}  // namespace
}  // namespace tessary::api
