// The sync server's life: start, stop, the port, the pairing token and the worker threads.
#include <dirent.h>

#include <future>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/error.h"
#include "sync/autostart.h"
#include "sync/http_server.h"
#include "sync_fixture.h"

namespace tessary::testing {
namespace {

// Each test here starts, stops and restarts the server itself; the fixture's destructor stops it
// and waits for the port and the workers to go away.
class SyncServerTest : public SyncFixture {};

// Linux lists each thread under /proc/self/task, and its comm file holds the thread's name. The
// set keeps each name once.
std::set<std::string> thread_names() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.insert(name);
  }
  return out;
}

TEST_F(SyncServerTest, StartsOnceWithEightNamedWorkersAndStopsQuickly) {
  LogLines log;
  EXPECT_FALSE(sync::sync_server_running(app_));
  start();
  EXPECT_TRUE(sync::sync_server_running(app_));
  EXPECT_EQ(get("/ping").status, 200);
  auto names = thread_names();
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(names.count("catalog-sync-" + std::to_string(i))) << i;
  }

  // A second start binds nothing and does not read the token again: a token stored now is
  // not served until a restart.
  std::string first = token_;
  // A new token is stored while the server is running; the checks below show that the running
  // server keeps serving the first.
  secrets::store().secrets_set(secrets::kCatalogSyncTokenKey, std::string(64, 'c'));
  sync::start_sync_server(app_);
  EXPECT_EQ(http(port_, "/ping", {"x-catalog-token: " + first}).status, 200);
  EXPECT_EQ(http(port_, "/ping", {"x-catalog-token: " + std::string(64, 'c')}).status, 401);
  // Only one "listening" line appears, so the second start logged nothing and bound nothing.
  EXPECT_EQ(
      log.wait_for(fmt::format("info catalog sync server listening on :{} (8 workers)", port_), 1),
      1u);

  auto t0 = std::chrono::steady_clock::now();
  sync::stop_sync_server(app_);
  // The stop must return within 500 ms; it does not wait for the workers to end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_FALSE(sync::sync_server_running(app_));
  // The workers notice within their 500 ms wait and the port closes.
  EXPECT_TRUE(wait_until_closed(port_, std::chrono::seconds(3)));
  sync::stop_sync_server(app_);  // stopping a stopped server does nothing
  EXPECT_FALSE(sync::sync_server_running(app_));

  // Started again, it serves the token stored meanwhile and logs once more.
  sync::start_sync_server(app_);
  EXPECT_EQ(http(port_, "/ping", {"x-catalog-token: " + std::string(64, 'c')}).status, 200);
  EXPECT_EQ(http(port_, "/ping", {"x-catalog-token: " + first}).status, 401);
  // After the restart the count of "listening" lines reaches 2.
  EXPECT_EQ(log.wait_for("listening on", 2), 2u);
}

TEST_F(SyncServerTest, MintsTheTokenOnceAndKeepsIt) {
  LogLines log;
  start();
  // The minted token is 64 lowercase hex characters, and it is what the secret store then holds.
  EXPECT_TRUE(std::regex_match(token_, std::regex("[0-9a-f]{64}"))) << token_;
  EXPECT_EQ(secrets::store().secrets_get(secrets::kCatalogSyncTokenKey), token_);
  const std::string warning =
      "warning catalog sync: no stored pairing token — minting a new one; any previously "
      "paired phone must re-scan";
  // The warning shows once, and still only once after the restart, because the stored token is
  // reused.
  EXPECT_EQ(log.count(warning), 1u);
  sync::stop_sync_server(app_);
  ASSERT_TRUE(wait_until_closed(port_, std::chrono::seconds(2)));
  sync::start_sync_server(app_);
  EXPECT_EQ(sync::pairing_token(), token_);
  EXPECT_EQ(log.count(warning), 1u);
  // The token itself must never reach the log.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(token_), std::string::npos) << line;
  EXPECT_NE(sync::new_pairing_token(), sync::new_pairing_token());
}

TEST_F(SyncServerTest, BusyPortFailsWithTheBindMessage) {
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("0.0.0.0"), port_});
  try {
    sync::start_sync_server(app_);
    FAIL() << "started on a busy port";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), fmt::format("bind port {}: Address already in use", port_));
  }
  // A failed start leaves nothing running, and once the port is free a plain start works.
  EXPECT_FALSE(sync::sync_server_running(app_));
  holder.close();
  start();
  EXPECT_TRUE(sync::sync_server_running(app_));
}

TEST_F(SyncServerTest, AddressReuseNeverLetsASecondLiveServerBind) {
  start();
  try {
    sync::HttpServer::listen("0.0.0.0", port_);
    FAIL() << "a second server bound the running server's port";
  } catch (const Error& e) {
    // HttpServer::listen reports the bare system message; the "bind port N:" prefix seen in the
    // other tests comes from start_sync_server.
    EXPECT_EQ(e.message(), "Address already in use");
  }
  // Once stopped, the port is free at once, though the old workers are still waiting.
  sync::stop_sync_server(app_);
  auto other = sync::HttpServer::listen("0.0.0.0", port_);
  EXPECT_EQ(other->port(), port_);
}

TEST_F(SyncServerTest, RestartRightAfterStopSucceedsOnceTheWorkersHaveEnded) {
  start();
  sync::stop_sync_server(app_);
  // Until the old workers end the port may still be taken; a later attempt succeeds.
  bool started = false;
  // Ten tries 200 ms apart allow about two seconds for the old workers to end.
  for (int i = 0; i < 10 && !started; ++i) {
    try {
      sync::start_sync_server(app_);
      started = true;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), fmt::format("bind port {}: Address already in use", port_));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  EXPECT_TRUE(started);
  EXPECT_EQ(get("/ping").status, 200);
}

TEST_F(SyncServerTest, ConcurrentStartsMakeOneServer) {
  std::vector<std::future<void>> starts;
  for (int i = 0; i < 4; ++i) {
    starts.push_back(std::async(std::launch::async, [this] { sync::start_sync_server(app_); }));
  }
  for (auto& f : starts) EXPECT_NO_THROW(f.get());
  // start() is not used here, so the token for get() is fetched once every start has returned.
  token_ = sync::pairing_token();
  EXPECT_EQ(get("/ping").status, 200);
  size_t workers = 0;
  for (const auto& n : thread_names()) workers += n.starts_with("catalog-sync-");
  // All four starts return without error, yet exactly eight distinct worker names exist, so only
  // one server was made.
  EXPECT_EQ(workers, 8u);
}

TEST_F(SyncServerTest, ManyClientsAtOnceAreAllAnswered) {
  start();
  auto a = add_asset();
  std::string thumb = add_derivative(a, "thumb");
  std::vector<std::future<HttpReply>> replies;
  // Sixty-four requests at once, against the eight workers seen above, must all get the full
  // thumbnail.
  for (int i = 0; i < 64; ++i) {
    replies.push_back(
        std::async(std::launch::async, [&] { return get("/thumb/" + std::to_string(a)); }));
  }
  for (auto& f : replies) {
    auto r = f.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, thumb);
  }
}

TEST_F(SyncServerTest, AutostartFollowsTheRememberedChoice) {
  LogLines log;
  struct Case {
    std::optional<std::string> value;
    bool runs;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"false", false}, {"TRUE", false}, {" true", false}, {"true", true}};
  for (const auto& c : cases) {
    // Each case starts with no setting row, so it does not inherit the previous case's value.
    exec("DELETE FROM settings WHERE key = 'catalog_sync_enabled'");
    if (c.value) {
      exec("INSERT INTO settings (key, value) VALUES ('catalog_sync_enabled', '" + *c.value + "')");
    }
    sync::autostart_sync_server(app_);
    EXPECT_EQ(sync::sync_server_running(app_), c.runs) << c.value.value_or("(none)");
  }
  // A failure is logged and nothing else happens.
  sync::stop_sync_server(app_);
  ASSERT_TRUE(wait_until_closed(port_, std::chrono::seconds(2)));
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("0.0.0.0"), port_});
  // The port is held, so the autostart fails. The failure comes back as one warning line and is
  // not thrown.
  sync::autostart_sync_server(app_);
  EXPECT_FALSE(sync::sync_server_running(app_));
  EXPECT_EQ(
      log.count(fmt::format(
          "warning catalog sync autostart failed: bind port {}: Address already in use", port_)),
      1u);
}

}  // namespace
}  // namespace tessary::testing
