#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "api/client.h"
#include "api/health.h"
#include "core/error.h"
#include "loopback_server.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace tessary::api {
namespace {

using namespace std::chrono_literals;

// The outer message of what `fn` throws, and its whole chain.
template <class F>
std::pair<std::string, std::string> failure_of(F&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    // message() is the top-level text; full() adds the nested causes, where timeout and
    // certificate details appear.
    return {e.message(), e.full()};
  }
  // A call that does not throw gives "<no error>", which mismatches every expected message.
  return {"<no error>", ""};
}

TEST(BaseUrlRuleTest, HttpsOrAParsedLoopbackHost) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.morvane.example", true},
      {"HTTPS://API.Example.COM/base", true},
      {"http://localhost", true},
      {"http://localhost:8080", true},
      {"HTTP://LOCALHOST:8080", true},
      {"http://LocalHost/api", true},
      {"http://127.0.0.1:5000", true},
      {"http://[::1]", true},
      {"http://[::1]:9000", true},
      {"http://user@localhost:1", false},
      {"http://localhost.example.org", false},
      {"http://localhost@example.org", false},
      {"http://localhost:80@example.org", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://127.0.0.10", false},
      {"http://localhostx", false},
      {"http://[::1].evil.example", false},
      {"http://127.1", false},
      {"http://example.com", false},
      {"ftp://localhost", false},
      {"localhost:8080", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base_url_allowed(c.url), c.allowed) << c.url;
}

TEST(ApiClientTest, SettingsValuesAndTheirMessages) {
  const std::string https_message =
      "VPS Base URL must use https:// (got '{}'). Update it in Settings — it should be "
      "https://api.morvane.example.";
  // Builds the expected https error by putting the rejected URL in place of the {} placeholder.
  auto https_error = [&](const std::string& got) {
    std::string m = https_message;
    return m.replace(m.find("{}"), 2, got);
  };
  const std::string no_url = "VPS Base URL not configured — set it in Settings";
  const std::string no_key = "VPS API key not configured — paste your API key in Settings";
  struct Case {
    std::optional<std::string> url, key;
    std::string expected;  // the error, or "ok:<base>|<key>"
  };
  const std::vector<Case> cases = {
      {std::nullopt, "k", no_url},
      {" \t ", "k", no_url},
      {"https://a.example", std::nullopt, no_key},
      {"https://a.example", "  ", no_key},
      {"http://evil.example", "", no_key},  // the key check comes first
      {"///", "k", https_error("")},
      {"http://evil.example/", "k", https_error("http://evil.example")},
      {"http://localhost.example.org", "k", https_error("http://localhost.example.org")},
      {" HTTPS://Api.Example.com/v1/// ", " key ", "ok:HTTPS://Api.Example.com/v1|key"},
      {"http://127.0.0.1:8080/", "k", "ok:http://127.0.0.1:8080|k"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      ApiClient client = make_api_client(c.url, c.key);
      // The ok: text records the base URL and key as stored after trimming.
      got = "ok:" + client.base_url + "|" + client.api_key;
      // url() adds no second slash, because the stored base has no trailing one.
      EXPECT_EQ(client.url("/api/local/v1/health"), client.base_url + "/api/local/v1/health");
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expected) << c.url.value_or("<none>");
  }
}

TEST(ApiClientTest, HealthAnswersFromALoopbackServer) {
  struct Case {
    int status;
    std::string body;
    std::string expected_result;  // for 2xx
    std::string expected_error;   // otherwise
  };
  // A 2xx body comes back as text, with invalid UTF-8 replaced by U+FFFD, and an empty body gives
  // an empty string. Any other status throws "VPS health check returned <code> <reason>: <body>".
  // A 599 status has no standard reason, so "<unknown status code>" appears in its place.
  const std::vector<Case> cases = {
      {200, R"({"status":"ok"})", R"({"status":"ok"})", ""},
      {200, "", "", ""},
      {204, "", "", ""},
      {200, "caf\xc3\xa9 \xff!", "caf\xc3\xa9 \xef\xbf\xbd!", ""},
      {404, "not found", "", "VPS health check returned 404 Not Found: not found"},
      {503, "down", "", "VPS health check returned 503 Service Unavailable: down"},
      {599, "", "", "VPS health check returned 599 <unknown status code>: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh server per case keeps seen() down to this case's request alone.
    LoopbackServer server;
    server.routes().Get("/api/local/v1/health", [&](const httplib::Request&, httplib::Response& r) {
      r.status = c.status;
      // With no body no Content-Type is set, which covers the 204 and empty 200 rows.
      if (!c.body.empty()) r.set_content(c.body, "application/json");
    });
    server.start();
    // Trailing slashes on the base URL do not double the one before the path.
    ApiClient client = make_api_client(server.url() + "//", "the-key");
    if (c.expected_error.empty()) {
      EXPECT_EQ(vps_health(client), c.expected_result);
    } else {
      EXPECT_EQ(failure_of([&] { vps_health(client); }).first, c.expected_error);
    }
    auto seen = server.seen();
    // One request per call shows that failures are not retried.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/local/v1/health");
    EXPECT_EQ(seen[0].api_key, "the-key");
    EXPECT_EQ(seen[0].user_agent, "Morvane-Local/0.1");
  }
}

TEST(ApiClientTest, AKeyWithAControlCharacterIsNeverSent) {
  LoopbackServer server;
  server.routes().Get("/api/local/v1/health", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("ok", "text/plain");
  });
  server.start();
  for (std::string key :
       {std::string("abc\r\nX-Injected: 1"), std::string("a\0b", 3), std::string("a\x7f")}) {
    ApiClient client = make_api_client(server.url(), "x");
    // The client is built with a clean key and the field overwritten afterwards, so this exercises
    // the check inside vps_health rather than the one in make_api_client.
    client.api_key = key;  // as if the stored key held it
    EXPECT_EQ(failure_of([&] { vps_health(client); }).first, "calling /api/local/v1/health");
  }
  // No request reached the server, so none of these keys was sent as a header.
  EXPECT_TRUE(server.seen().empty());
  // A tab inside the key is allowed.
  EXPECT_EQ(vps_health(make_api_client(server.url(), "a\tb")), "ok");
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].api_key, "a\tb");
}

TEST(ApiClientTest, NoAnswerGivesTheCallingError) {
  // Nothing listens on a port that a server just gave back.
  int closed_port;
  {
    LoopbackServer gone;
    gone.start();
    // The port is read while the server runs. Its destructor stops the server at the closing
    // brace.
    closed_port = gone.port();
  }
  ApiClient refused = make_api_client("http://127.0.0.1:" + std::to_string(closed_port), "k");
  EXPECT_EQ(failure_of([&] { vps_health(refused); }).first, "calling /api/local/v1/health");

  // A server that accepts but answers too late.
  LoopbackServer slow;
  slow.routes().Get("/api/local/v1/health", [](const httplib::Request&, httplib::Response& r) {
    std::this_thread::sleep_for(3s);
    r.set_content("late", "text/plain");
  });
  slow.start();
  ApiClient client = make_api_client(slow.url(), "k");
  // The timeout is 500ms against a 3s handler. The 2500ms bound at the end shows the client gave
  // up rather than waiting for the reply.
  client.request_timeout = 500ms;
  auto started = std::chrono::steady_clock::now();
  auto [message, full] = failure_of([&] { vps_health(client); });
  EXPECT_EQ(message, "calling /api/local/v1/health");
  // "imed out" matches either capitalisation of "timed out" in the chain.
  EXPECT_NE(full.find("imed out"), std::string::npos) << full;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST(ApiClientTest, ASelfSignedCertificateIsRefused) {
  testing::TempDir dir;
  auto made = platform::run_process(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
       (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()},
      {}, {}, 60s);
  ASSERT_TRUE(made.success()) << made.out << made.err;
  // Passing an SSLServer applies the same recording hook to TLS requests.
  LoopbackServer server(
      std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str()));
  server.routes().Get("/api/local/v1/health", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("secure-ok", "text/plain");
  });
  server.start();

  // The server itself works: a client that skips the check gets the answer.
  httplib::SSLClient unchecked("127.0.0.1", server.port());
  unchecked.enable_server_certificate_verification(false);
  auto direct = unchecked.Get("/api/local/v1/health");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->body, "secure-ok");

  // The client's default verification rejects the certificate during the handshake, so its request
  // is never recorded.
  ApiClient client = make_api_client(server.url("https"), "k");
  auto [message, full] = failure_of([&] { vps_health(client); });
  EXPECT_EQ(message, "calling /api/local/v1/health");
  EXPECT_NE(full.find("certificate"), std::string::npos) << full;
  // The single recorded request is the unchecked client's.
  EXPECT_EQ(server.seen().size(), 1u) << "only the unchecked client got an answer";
}

TEST(ApiClientTest, RedirectsCarryTheKeyOnlyWithinTheFirstOrigin) {
  LoopbackServer other;
  other.routes().Get("/landing", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("elsewhere", "text/plain");
  });
  other.start();
  LoopbackServer server;
  server.routes().Get("/api/local/v1/health", [&](const httplib::Request&, httplib::Response& r) {
    // A 307 to the same origin, after which the key is still sent (checked below).
    r.set_redirect("/api/local/v1/health2", 307);
  });
  server.routes().Get("/api/local/v1/health2", [&](const httplib::Request&, httplib::Response& r) {
    // The same port on another host name is another origin.
    r.set_redirect(other.url("http", "localhost") + "/landing", 302);
  });
  server.start();

  EXPECT_EQ(vps_health(make_api_client(server.url(), "secret-key")), "elsewhere");
  auto here = server.seen();
  ASSERT_EQ(here.size(), 2u);
  EXPECT_EQ(here[1].path, "/api/local/v1/health2");
  EXPECT_EQ(here[1].api_key, "secret-key") << "same origin keeps the key";
  auto there = other.seen();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].had_key);
  EXPECT_EQ(there[0].user_agent, "Morvane-Local/0.1");
}

TEST(ApiClientTest, ARedirectLoopEnds) {
  LoopbackServer server;
  server.routes().Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& r) {
    // Each path redirects to itself plus "x", so the server side never ends the chain.
    r.set_redirect(req.path + "x", 302);
  });
  server.start();
  auto [message, full] = failure_of([&] { vps_health(make_api_client(server.url(), "k")); });
  EXPECT_EQ(message, "calling /api/local/v1/health");
  // Eleven requests are the first call plus ten followed redirects, after which the client stops
  // with the calling error.
  EXPECT_EQ(server.seen().size(), 11u);
}

}  // namespace
}  // namespace tessary::api
