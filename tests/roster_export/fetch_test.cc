// Fetching leagues, teams and players from the maker's API server, against cpp-httplib
// servers of the test's own on 127.0.0.1 through the real API client: the exact request,
// every failure message, the body's shape and size checks, and where the key may go.
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "api/client.h"
#include "core/error.h"
#include "loopback_server.h"
#include "platform/key_store.h"
#include "platform/process.h"
#include "rosters/lorv.h"
#include "secrets/store.h"
#include "support/command_fixture.h"

namespace tessary::rosters {
namespace {

using namespace std::chrono_literals;
using api::LoopbackServer;

// Returns the message of a thrown `Error`, or "<no error>" when nothing is thrown, so an
// unexpected success shows up as a mismatched string; other exception types propagate.
template <class F>
std::string failure_of(F&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "<no error>";
}

// A server answering each of the three paths with a canned status and body, and keeping
// the raw query of every request.
class LorvServer : public LoopbackServer {
 public:
  // Any `httplib::Server` can be passed in, which lets the TLS test use an `SSLServer` with the
  // same routes.
  explicit LorvServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : LoopbackServer(std::move(server)) {
    // The same handler serves all three paths, so one canned answer applies to whichever fetch
    // runs next.
    for (const char* path :
         {"/api/local/v1/lorv/leagues", "/api/local/v1/lorv/teams", "/api/local/v1/lorv/roster"}) {
      // Handlers run on the server's thread, so every access to the shared fields takes `mu_`.
      routes().Get(path, [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        // The query is the raw text after the first '?', kept undecoded so tests compare the exact
        // encoding; a target without '?' records "".
        const auto raw = req.target.find('?');
        queries_.push_back(raw == std::string::npos ? "" : req.target.substr(raw + 1));
        res.status = status_;
        // An empty body sets no content, which lets a case such as 204 answer with no body at all.
        if (!body_.empty()) res.set_content(body_, "application/json");
      });
    }
  }
  // Sets the status and body for every later request on all three paths.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy taken under the lock, so the caller can read it while the server keeps running.
  std::vector<std::string> queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> queries_;
};

// The server starts before each test; `client()` makes a new client for it with the key "the-key".
class LorvFetch : public ::testing::Test {
 protected:
  void SetUp() override { server_.start(); }
  // The trailing slash on the base URL does not double into the request path, as the paths checked
  // in the request test show.
  api::ApiClient client() { return api::make_api_client(server_.url() + "/", "the-key"); }
  LorvServer server_;
};

// Space becomes '+', only letters, digits and "*-._" stay as they are, and every other byte,
// including each byte of a UTF-8 sequence, becomes %XX in upper-case hex.
TEST(FormUrlencodeTest, KeepsOnlyTheWhatwgSetAndWritesUpperCaseHex) {
  const std::pair<std::string, std::string> cases[] = {
      {"Premier League", "Premier+League"},
      {"A B,C", "A+B%2CC"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"~!'()+&=?/%", "%7E%21%27%28%29%2B%26%3D%3F%2F%25"},
      {"Zoë", "Zo%C3%AB"},
      {"", ""},
      {std::string("\0\n\xff", 3), "%00%0A%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_urlencode(in), out) << in;
  // Pairs are joined by '&', and an empty value still yields "key=".
  EXPECT_EQ(form_query({{"league", ""}, {"teams", "a"}}), "league=&teams=a");
}

TEST_F(LorvFetch, RequestsCarryTheExactQueryTheKeyAndTheUserAgent) {
  server_.answer(200, R"({"roster":[]})");
  // The teams are joined by commas and then encoded as one value, so "A B" and "C" reach the
  // server as "A+B%2CC".
  EXPECT_EQ(fetch_lorv_roster(client(), "Premier League", {"A B", "C"}), ipc::Json::array());
  server_.answer(200, R"({"teams":[]})");
  // An empty league still sends the `league` key with no value.
  fetch_lorv_teams(client(), "");
  server_.answer(200, R"({"leagues":[]})");
  // The leagues fetch sends no query at all, recorded as "".
  fetch_lorv_leagues(client());
  server_.answer(200, R"({"roster":[]})");
  // The comma inside a name is not escaped apart from the joining ones: the server sees
  // three teams, as its protocol has it.
  fetch_lorv_roster(client(), " x ", {"A, B", "", "C"});

  EXPECT_EQ(server_.queries(),
            (std::vector<std::string>{"league=Premier+League&teams=A+B%2CC", "league=", "",
                                      "league=+x+&teams=A%2C+B%2C%2CC"}));
  // `seen()` holds each request's path, API key and user agent, in arrival order.
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.api_key, "the-key");
    EXPECT_EQ(s.user_agent, "Morvane-Local/0.1");
  }
  EXPECT_EQ(seen[0].path, "/api/local/v1/lorv/roster");
  EXPECT_EQ(seen[1].path, "/api/local/v1/lorv/teams");
  EXPECT_EQ(seen[2].path, "/api/local/v1/lorv/leagues");
}

TEST_F(LorvFetch, AnswersComeBackAsTheServerSentThem) {
  // Extra keys are dropped, each league's fields come back as value then label, and order and
  // duplicates are kept.
  server_.answer(200, R"({"extra":1,"leagues":[{"label":"Two","value":"2","x":[1]},
                         {"value":"1","label":"One"},{"value":"1","label":"One"}]} )");
  EXPECT_EQ(
      fetch_lorv_leagues(client()).dump(),
      R"([{"value":"2","label":"Two"},{"value":"1","label":"One"},{"value":"1","label":"One"}])");

  // Team names come back verbatim: padding, duplicates and the empty name all survive.
  server_.answer(200, R"({"teams":["Owls"," Hawks ","Owls",""]})");
  EXPECT_EQ(fetch_lorv_teams(client(), "L").dump(), R"(["Owls"," Hawks ","Owls",""])");

  // Whitespace around the JSON is accepted, missing fields become null, unknown ones are dropped,
  // and every row is written with its fields in one fixed order.
  server_.answer(200,
                 "\n{\"roster\":[{\"name\":\"Ann\"},{\"league\":\"L\",\"jersey\":\"07\","
                 "\"team\":null,\"unknown\":5,\"conf\":\"E\",\"position\":\"G\","
                 "\"name\":\"Zoë\"},{\"name\":\"Ann\"}]}\r\n\t ");
  EXPECT_EQ(
      fetch_lorv_roster(client(), "L", {"T"}).dump(),
      R"([{"jersey":null,"name":"Ann","position":null,"team":null,"conf":null,"league":null},)"
      R"({"jersey":"07","name":"Zoë","position":"G","team":null,"conf":"E","league":"L"},)"
      R"({"jersey":null,"name":"Ann","position":null,"team":null,"conf":null,"league":null}])");
}

// Every case below, whatever it gets wrong, must fail with the same single message.
TEST_F(LorvFetch, BodiesOfAnyOtherShapeFailToDecode) {
  struct Case {
    const char* label;
    int status;
    std::string body;
    int which;  // 0 leagues, 1 teams, 2 roster
  };
  const Case cases[] = {
      {"204 without a body", 204, "", 2},
      {"an empty object", 200, "{}", 2},
      {"an empty object for leagues", 200, "{}", 0},
      {"the list key null", 200, R"({"teams":null})", 1},
      {"a jersey given as a number", 200, R"({"roster":[{"jersey":7}]})", 2},
      {"a name given as true", 200, R"({"roster":[{"name":true}]})", 2},
      {"a row that is no object", 200, R"({"roster":["Ann"]})", 2},
      {"text after the value", 200, R"({"roster":[]} trailing)", 2},
      {"a second value", 200, R"({"roster":[]}{})", 2},
      {"invalid UTF-8 in a string", 200, "{\"teams\":[\"Ow\xC3(ls\"]}", 1},
      {"a team that is a number", 200, R"({"teams":["A",2]})", 1},
      {"a null team", 200, R"({"teams":["A",null]})", 1},
      {"a league without label", 200, R"({"leagues":[{"value":"1"}]})", 0},
      {"a league with a null value", 200, R"({"leagues":[{"value":null,"label":"x"}]})", 0},
      {"an array at the top", 200, R"([{"teams":[]}])", 1},
      {"not JSON at all", 200, "<html>", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server_.answer(c.status, c.body);
    // Runs only the fetch the case names, against the body just set.
    auto fetch = [&] {
      if (c.which == 0) fetch_lorv_leagues(client());
      if (c.which == 1) fetch_lorv_teams(client(), "L");
      if (c.which == 2) fetch_lorv_roster(client(), "L", {"T"});
    };
    EXPECT_EQ(failure_of(fetch), "parse failed: error decoding response body");
  }
}

// Status failures give the status, its reason phrase and the URL without its query, even though
// the teams request carries `league`.
TEST_F(LorvFetch, StatusOutside2xxNamesTheUrlWithoutItsQuery) {
  const std::string base = server_.url();
  const std::pair<int, std::string> cases[] = {
      {404, "VPS returned 404 Not Found: " + base + "/api/local/v1/lorv/teams"},
      {500, "VPS returned 500 Internal Server Error: " + base + "/api/local/v1/lorv/teams"},
      {499, "VPS returned 499 <unknown status code>: " + base + "/api/local/v1/lorv/teams"},
      {302, "VPS returned 302 Found: " + base + "/api/local/v1/lorv/teams"},  // no Location
  };
  for (const auto& [status, message] : cases) {
    // A large error body isn't read: the status alone decides.
    server_.answer(status, std::string(1 << 20, 'x'));
    EXPECT_EQ(failure_of([&] { fetch_lorv_teams(client(), "Premier League"); }), message);
  }
  // An empty 404 body gives the same kind of message, here with the leagues URL.
  server_.answer(404, "");
  EXPECT_EQ(failure_of([&] { fetch_lorv_leagues(client()); }),
            "VPS returned 404 Not Found: " + base + "/api/local/v1/lorv/leagues");
}

// Reads the number after `key` in /proc/self/status, which the kernel gives in kB; `stoull` skips
// the leading spaces and stops at " kB". An absent key gives 0.
unsigned long long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(std::strlen(key)));
  }
  return 0;
}

// Serves one request with 40 MiB of a valid answer (a list of one long team name), with
// its length declared or in chunks. A process of its own, so that only the client's
// memory is measured here.
constexpr const char* kBigAnswerServer = R"(
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
c.recv(65536)
head, tail, unit, count = b'{"teams":["', b'"]}', b"a" * 65536, 640
try:
    if sys.argv[1] == "length":
        size = len(head) + len(unit) * count + len(tail)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % size + head)
        for _ in range(count):
            c.sendall(unit)
        c.sendall(tail)
    else:
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
        for part in [head] + [unit] * count + [tail, b""]:
            c.sendall(b"%x\r\n" % len(part) + part + b"\r\n")
except OSError:
    pass
)";

TEST(LorvFetchLimits, ABodyOverTheCapFailsWithBoundedMemory) {
  for (const char* mode : {"length", "chunked"}) {
    SCOPED_TRACE(mode);
    // The answer server runs in a separate Python process, so its own memory is not part of what
    // is measured here.
    auto server = platform::Child::spawn({"python3", "-c", kBigAnswerServer, mode});
    // The server's first line is the port it bound.
    const auto port = server.read_line(30s);
    ASSERT_TRUE(port) << "the answer server did not start";
    const std::string base = "http://127.0.0.1:" + *port;
    api::ApiClient client = api::make_api_client(base, "k");
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";  // resets the peak resident size
    }
    // `before` is the current resident size; `peak` below is the high-water mark reached during
    // the fetch.
    const auto before = status_kib("VmRSS:");
    const std::string message = failure_of([&] { fetch_lorv_teams(client, "L"); });
    const auto peak = status_kib("VmHWM:");
    // Unlike the status failures, this message includes the query in its URL.
    EXPECT_TRUE(message.starts_with("parse failed: request or response body error for url (" +
                                    base + "/api/local/v1/lorv/teams?league=L): "))
        << message;
    // The growth is converted from kB to bytes and clamped at zero when the peak did not rise.
    const unsigned long long growth = peak > before ? (peak - before) * 1024 : 0;
    // At most the cap (and the sanitizers' shadow of it), never the whole 40 MiB.
    EXPECT_LT(growth, kLorvMaxBody + kLorvMaxBody / 4) << growth;
    // The measured growth is recorded for each transfer mode.
    RecordProperty(mode, std::to_string(growth));
    (void)server.communicate({}, 30s);
  }
}

TEST_F(LorvFetch, NoAnswerMeansTheRequestFailed) {
  // A port that was bound and closed again: connection refused.
  int closed_port = 0;
  {
    // The socket is bound to port 0 on loopback, so the kernel picks a free port, which
    // `getsockname` then reads.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // Once the socket is closed nothing listens on that port, so the connection is refused.
    closed_port = ntohs(addr.sin_port);
    ::close(fd);
  }
  api::ApiClient refused =
      api::make_api_client("http://127.0.0.1:" + std::to_string(closed_port), "k");
  // The failure message names the full URL including its query.
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) +
                          "/api/local/v1/lorv/roster?league=L&teams=T";
  std::string message = failure_of([&] { fetch_lorv_roster(refused, "L", {"T"}); });
  EXPECT_TRUE(
      message.starts_with("VPS request failed: error sending request for url (" + url + "): "))
      << message;
  EXPECT_NE(message.find("Failed to connect"), std::string::npos) << message;

  // A server that never answers, with the limit shortened to one second.
  LoopbackServer silent;
  silent.routes().Get("/api/local/v1/lorv/leagues",
                      [](const httplib::Request&, httplib::Response& r) {
                        // The handler sleeps 3 s, longer than the 1 s limit set below.
                        std::this_thread::sleep_for(3s);
                        r.set_content("{\"leagues\":[]}", "application/json");
                      });
  silent.start();
  api::ApiClient slow = api::make_api_client(silent.url(), "k");
  slow.request_timeout = 1s;
  const auto started = std::chrono::steady_clock::now();
  message = failure_of([&] { fetch_lorv_leagues(slow); });
  EXPECT_TRUE(message.starts_with("VPS request failed: error sending request for url (" +
                                  silent.url() + "/api/local/v1/lorv/leagues): "))
      << message;
  // Ending well under the 3 s sleep shows the timeout, not the late reply, ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);

  // A key the HTTP client refuses to send.
  api::ApiClient bad_key = api::make_api_client(server_.url(), "a\x01key");
  // The key holds a control byte that the HTTP client refuses to put in a header.
  message = failure_of([&] { fetch_lorv_leagues(bad_key); });
  EXPECT_TRUE(message.starts_with("VPS request failed: builder error for url (")) << message;
  // The fixture's server got no request in this whole test, so the bad-key request never left the
  // client.
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(LorvFetch, ARedirectToAnotherOriginNeverCarriesTheKey) {
  LorvServer other;
  other.answer(200, R"({"teams":["moved"]})");
  other.start();
  LoopbackServer first;
  // The target is another port, and so another origin, with the query already in the URL.
  const std::string target = other.url() + "/api/local/v1/lorv/teams?league=L";
  first.routes().Get(
      "/api/local/v1/lorv/teams",
      [&](const httplib::Request&, httplib::Response& r) { r.set_redirect(target, 302); });
  first.start();
  // The client follows the redirect, and the answer comes from the second server.
  EXPECT_EQ(fetch_lorv_teams(api::make_api_client(first.url(), "secret"), "L").dump(),
            R"(["moved"])");
  ASSERT_EQ(first.seen().size(), 1u);
  EXPECT_EQ(first.seen()[0].api_key, "secret");
  ASSERT_EQ(other.seen().size(), 1u);
  // The second server's request carried no key header at all, not just a different value.
  EXPECT_FALSE(other.seen()[0].had_key) << "the key went to another port";
}

TEST(LorvFetchTls, ASelfSignedServerIsRefused) {
  testing::TempDir dir;
  auto made = platform::run_process(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
       (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()},
      {}, {}, 60s);
  ASSERT_TRUE(made.success()) << made.out << made.err;
  LorvServer server(
      std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str()));
  server.answer(200, R"({"leagues":[]})");
  server.start();
  const std::string message =
      failure_of([&] { fetch_lorv_leagues(api::make_api_client(server.url("https"), "k")); });
  EXPECT_TRUE(message.starts_with("VPS request failed: error sending request for url (" +
                                  server.url("https") + "/api/local/v1/lorv/leagues): "))
      << message;
  // The message must name the certificate as the cause.
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
  // The handshake fails before any HTTP request, so the route records no query.
  EXPECT_TRUE(server.queries().empty()) << "no request reached the route";
}

// The commands through the dispatcher, with the settings in a real database and the key in
// the secret store.
class LorvCommands : public ::testing::Test, public testing::CommandFixture {};

TEST_F(LorvCommands, EmptyTeamsSendNothingAndTheSettingsDecideTheServer) {
  // No base URL at all: the team check comes first.
  {
    // Removes both the base URL and the key, so neither is configured.
    auto w = db().writer();
    w->exec("DELETE FROM settings WHERE key IN ('vps_base_url', 'vps_api_key')");
  }
  // Even with no server configured, the empty team list is refused first.
  EXPECT_EQ(error("roster_lorv_roster", {{"league", "L"}, {"teams", ipc::Json::array()}}),
            "at least one team must be selected");

  // The secret store is set up over an in-memory key store before the key is saved through the
  // settings.
  secrets::init(home_ / "data", std::make_shared<platform::MemoryKeyStore>());
  EXPECT_EQ(error("roster_lorv_leagues"), "VPS Base URL not configured — set it in Settings");
  LorvServer server;
  server.answer(200, R"({"roster":[{"jersey":"07","name":"Ann"}]})");
  server.start();
  // The base URL is given with a leading space and a trailing "// ", and the roster request below
  // still reaches the route.
  ok("settings_set", {{"key", "vps_base_url"}, {"value", " " + server.url() + "// "}});
  ok("settings_set", {{"key", "vps_api_key"}, {"value", "cmd-key"}});
  // With a server now configured, an empty team list is still refused and nothing is sent.
  EXPECT_EQ(error("roster_lorv_roster", {{"league", "L"}, {"teams", ipc::Json::array()}}),
            "at least one team must be selected");
  EXPECT_TRUE(server.seen().empty());

  // Fields the server leaves out come back as null, in the fixed field order.
  EXPECT_EQ(
      ok("roster_lorv_roster", {{"league", "L"}, {"teams", {"A"}}}).dump(),
      R"([{"jersey":"07","name":"Ann","position":null,"team":null,"conf":null,"league":null}])");
  ASSERT_EQ(server.seen().size(), 1u);
  // The key sent is the one saved in the settings.
  EXPECT_EQ(server.seen()[0].api_key, "cmd-key");
  EXPECT_EQ(server.queries(), std::vector<std::string>{"league=L&teams=A"});

  server.answer(200, R"({"teams":["A"]})");
  EXPECT_EQ(ok("roster_lorv_teams", {{"league", "L"}}), ipc::Json::array({"A"}));
  // Leaving out `league` fails argument decoding, before any request is made.
  EXPECT_TRUE(error("roster_lorv_teams")
                  .starts_with("invalid args `league` for command "
                               "`roster_lorv_teams`"));
}

}  // namespace
}  // namespace tessary::rosters
