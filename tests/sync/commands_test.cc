// The sync commands through the real dispatcher, with a real HTTP client.
#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <future>

#include "commands/registry.h"
#include "dispatcher.h"
#include "sync/autostart.h"
#include "sync/device_name.h"
#include "sync/pairing.h"
#include "sync_fixture.h"

namespace tessary::testing {
namespace {

using Json = nlohmann::ordered_json;

// Drives each catalog sync command through a Dispatcher built over the fixture's app state and the
// full command table, then checks the JSON answer, the stored catalog_sync_enabled row and what an
// HTTP ping on the fixture's port returns. Each call blocks on a promise until the dispatcher
// resolves or rejects, so every test runs its steps strictly in order. A missing settings row
// reads as nullopt, which the tests keep apart from the stored strings "true" and "false". Pings
// carry a token in a header, so 200 or 401 shows which token the running server accepts.
class SyncCommandsTest : public SyncFixture {
 protected:
  // The dispatcher shares the fixture's app_, so commands act on the same database and port that
  // the helpers below inspect.
  SyncCommandsTest() : dispatcher_(app_, build_command_table()) {}

  Json call(const std::string& name) {
    // The callbacks capture this promise by reference, so it must outlive the dispatch; waiting on
    // the future before returning keeps that true.
    std::promise<std::pair<bool, Json>> reply;
    Invocation inv;
    inv.command = name;
    inv.payload = Json::object();
    inv.resolve = [&reply](Json v) { reply.set_value({true, std::move(v)}); };
    inv.reject = [&reply](std::string e) { reply.set_value({false, Json(std::move(e))}); };
    auto answer = reply.get_future();
    dispatcher_.dispatch(std::move(inv));
    // The flag records which callback fired, so a rejection fails the test with its message but
    // still comes back as a JSON string.
    auto [ok, value] = answer.get();
    EXPECT_TRUE(ok) << name << ": " << value.dump();
    return value;
  }
  // No row gives nullopt, meaning no choice was ever stored; the commands store the text "true" or
  // "false".
  std::optional<std::string> setting() {
    auto w = app_.db->writer();
    SQLite::Statement q(*w, "SELECT value FROM settings WHERE key = 'catalog_sync_enabled'");
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
  }
  // Only the status is kept: 200 when the running server accepts the token, 401 when it refuses
  // it.
  long ping_with(const std::string& token) {
    return http(port_, "/ping", {"x-catalog-token: " + token}).status;
  }

  Dispatcher dispatcher_;
};

// Before any start the status shows the server off and no stored choice; each start or stop stores
// its choice, and repeating either changes neither the state nor the setting.
TEST_F(SyncCommandsTest, StartStatusStopRememberTheChoice) {
  auto off = call("catalog_sync_status");
  std::string host = sync::lan_ip(), name = sync::device_name();
  EXPECT_EQ(
      off.dump(),
      Json({{"running", false}, {"port", port_}, {"host_ip", host}, {"device_name", name}}).dump());
  EXPECT_EQ(setting(), std::nullopt);

  auto on = call("catalog_sync_start");
  EXPECT_EQ(on["running"], true);
  EXPECT_EQ(setting(), "true");
  EXPECT_EQ(ping_with(sync::pairing_token()), 200);
  EXPECT_EQ(call("catalog_sync_start")["running"], true);  // no second server
  EXPECT_EQ(call("catalog_sync_status")["running"], true);

  auto stopped = call("catalog_sync_stop");
  EXPECT_EQ(
      stopped.dump(),
      Json({{"running", false}, {"port", port_}, {"host_ip", host}, {"device_name", name}}).dump());
  EXPECT_EQ(setting(), "false");
  // The port is polled for up to two seconds rather than checked once, so the test waits for the
  // listener to close after the stop answer.
  EXPECT_TRUE(wait_until_closed(port_, std::chrono::seconds(2)));
  EXPECT_EQ(call("catalog_sync_stop")["running"], false);
  EXPECT_EQ(setting(), "false");
}

TEST_F(SyncCommandsTest, TurningSyncOffAndOnAtOnceStartsEveryTime) {
  // The old workers are still in their wait when each start comes; a phone asks between
  // the toggles, so connections of the old server linger too.
  call("catalog_sync_start");
  // The token is read once; every restart must still accept it, so a stop and start must not mint
  // a new token.
  const std::string token = sync::pairing_token();
  ASSERT_EQ(ping_with(token), 200);
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(call("catalog_sync_stop")["running"], false) << round;
    EXPECT_EQ(call("catalog_sync_start")["running"], true) << round;
    EXPECT_EQ(ping_with(token), 200) << round;
  }
  EXPECT_EQ(setting(), "true");
  EXPECT_EQ(call("catalog_sync_status")["running"], true);
}

// Holding the port with an acceptor on all addresses makes the server's bind fail, so the start
// must be rejected with the bind error and store nothing.
TEST_F(SyncCommandsTest, FailedStartLeavesTheSettingAlone) {
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("0.0.0.0"), port_});
  std::promise<std::string> error;
  Invocation inv;
  inv.command = "catalog_sync_start";
  inv.payload = Json::object();
  // A resolve is turned into a string too, so an unexpected success shows as a mismatch instead of
  // leaving the future unset.
  inv.resolve = [&](Json v) { error.set_value("resolved " + v.dump()); };
  inv.reject = [&](std::string e) { error.set_value(e); };
  auto f = error.get_future();
  dispatcher_.dispatch(std::move(inv));
  EXPECT_EQ(f.get(), fmt::format("bind port {}: Address already in use", port_));
  EXPECT_EQ(setting(), std::nullopt);
}

TEST_F(SyncCommandsTest, QrBeforeAnyTokenMintsTheTokenTheServerThenServes) {
  auto code = call("catalog_sync_qr");
  ASSERT_TRUE(code["svg"].is_string());
  ASSERT_TRUE(code["payload"].is_string());
  // The answer is ordered_json, so "svg" must be written before "payload".
  EXPECT_EQ(code.begin().key(), "svg");
  auto payload = Json::parse(code["payload"].get<std::string>());
  EXPECT_EQ(payload["port"], port_);
  EXPECT_EQ(payload["v"], 1);
  std::string token = payload["token"];
  // The token length is checked only as a size; the later ping shows the server took the same
  // token.
  EXPECT_EQ(token.size(), 64u);
  call("catalog_sync_start");
  EXPECT_EQ(ping_with(token), 200);
  EXPECT_EQ(call("catalog_sync_qr")["payload"], code["payload"]);
}

TEST_F(SyncCommandsTest, RegenerateWhileRunningRestartsWithTheNewToken) {
  call("catalog_sync_start");
  std::string old_token = sync::pairing_token();
  EXPECT_EQ(ping_with(old_token), 200);
  auto code = call("catalog_sync_regenerate");
  std::string new_token = Json::parse(code["payload"].get<std::string>())["token"];
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(call("catalog_sync_status")["running"], true);
  // 401 for the old token shows the server was restarted with the new token rather than kept
  // running with the old one.
  EXPECT_EQ(ping_with(old_token), 401);
  EXPECT_EQ(ping_with(new_token), 200);
  EXPECT_EQ(setting(), "true");
}

TEST_F(SyncCommandsTest, RegenerateWhileOffStoresTheTokenForTheNextStart) {
  std::string old_token = sync::pairing_token();
  auto code = call("catalog_sync_regenerate");
  std::string new_token = Json::parse(code["payload"].get<std::string>())["token"];
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(call("catalog_sync_status")["running"], false);
  EXPECT_FALSE(port_answers(port_));
  call("catalog_sync_start");
  EXPECT_EQ(ping_with(new_token), 200);
  EXPECT_EQ(ping_with(old_token), 401);
}

TEST_F(SyncCommandsTest, RelaunchStartsTheServerOnlyWhenItWasLeftOn) {
  call("catalog_sync_start");
  call("catalog_sync_stop");
  ASSERT_TRUE(wait_until_closed(port_, std::chrono::seconds(2)));
  // Stop stored "false"; the row is set back to "true" by hand, as after a run that ended with
  // sync on.
  exec("UPDATE settings SET value = 'true' WHERE key = 'catalog_sync_enabled'");
  {
    // A second launch on the same data: the setup step reads the remembered choice.
    RecordingEventSink events;
    TaskPools pools(1, 1);
    // A fresh AppState on the same database file acts as a second launch; only the stored row
    // tells autostart what to do.
    AppState relaunched(events, pools);
    relaunched.db = db::DbPool::open(app_.paths.data_dir / "morvane-local.db");
    sync::autostart_sync_server(relaunched);
    EXPECT_TRUE(sync::sync_server_running(relaunched));
    EXPECT_EQ(ping_with(sync::pairing_token()), 200);
    // The server is stopped and the port waited for inside the block, so the second launch finds
    // the port free.
    sync::stop_sync_server(relaunched);
    ASSERT_TRUE(wait_until_closed(port_, std::chrono::seconds(2)));
  }
  // With the row gone no choice is stored, and autostart must leave the server off.
  exec("DELETE FROM settings WHERE key = 'catalog_sync_enabled'");
  RecordingEventSink events;
  TaskPools pools(1, 1);
  AppState relaunched(events, pools);
  relaunched.db = db::DbPool::open(app_.paths.data_dir / "morvane-local.db");
  sync::autostart_sync_server(relaunched);
  EXPECT_FALSE(sync::sync_server_running(relaunched));
  EXPECT_FALSE(port_answers(port_));
}

}  // namespace
}  // namespace tessary::testing
