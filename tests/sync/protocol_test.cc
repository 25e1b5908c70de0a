// The sync protocol against the running server, with real HTTP clients on loopback.
#include <fmt/format.h>

#include "sync/device_name.h"
#include "sync/protocol.h"
#include "sync_fixture.h"

namespace tessary::testing {
namespace {

// Exact error bodies the server must send. Replies are compared byte for byte, and
// FixedErrorBodiesHaveTheirByteLengths pins their sizes (21, 18, 21 and 28 bytes), so a change to
// any text here must change those counts too.
constexpr const char* kBadToken = R"({"error":"bad token"})";
constexpr const char* kBadId = R"({"error":"bad id"})";
constexpr const char* kNotFound = R"({"error":"not found"})";
constexpr const char* kUnknown = R"({"error":"unknown endpoint"})";

// Each test gets its own database, a secret store with no token, and a free port. start() must run
// before any request so that token_ holds the token the server serves.
class ProtocolTest : public SyncFixture {};

TEST_F(ProtocolTest, EveryWrongOrMissingTokenIsRefusedOnEveryPath) {
  start();
  std::string wrong_byte = token_;
  // Index 10 lies inside the 64-character token. Switching to 'b' when the byte is 'a', and to 'a'
  // otherwise, always yields a byte that differs.
  wrong_byte[10] = wrong_byte[10] == 'a' ? 'b' : 'a';
  std::string upper = token_;
  // The casts through unsigned char keep toupper defined for every byte. The cases expect the
  // upper-cased token to be refused, so the value is compared case-sensitively even though the
  // header name is not.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    std::string query;
  };
  // "x-catalog-token;" is libcurl's way to send the header with an empty value. The last case
  // shows that only the first of two token headers is checked.
  const std::vector<Case> cases = {
      {"no header", {}, ""},
      {"token only in the query", {}, "?token=" + token_},
      {"header name in the query", {}, "?x-catalog-token=" + token_},
      {"one byte changed", {"x-catalog-token: " + wrong_byte}, ""},
      {"an extra character", {"x-catalog-token: " + token_ + "0"}, ""},
      {"one character short", {"x-catalog-token: " + token_.substr(1)}, ""},
      {"upper-case token", {"x-catalog-token: " + upper}, ""},
      {"empty value", {"x-catalog-token;"}, ""},
      {"other header name", {"x-catalog-tokens: " + token_}, ""},
      {"first of two headers wrong", {"x-catalog-token: " + wrong_byte, auth()}, ""},
  };
  for (const auto& c : cases) {
    // Unknown paths and "/" must also give 401 rather than 404, so the token is checked before any
    // routing.
    for (std::string path : {"/ping", "/ids", "/manifest", "/thumb/1", "/nowhere", "/"}) {
      auto r = http(port_, path + c.query, c.headers);
      EXPECT_EQ(r.status, 401) << c.what << " " << path;
      EXPECT_EQ(r.body, kBadToken) << c.what << " " << path;
    }
  }
  // The name in any letter case, and the first of two headers, count.
  EXPECT_EQ(http(port_, "/ping", {"X-CATALOG-TOKEN: " + token_}).status, 200);
  // Blanks around the value are trimmed before the comparison.
  EXPECT_EQ(http(port_, "/ping", {"X-Catalog-Token:   " + token_ + "  "}).status, 200);
  // This mirrors the last refused case: the valid first header wins, and the wrong second one is
  // ignored.
  EXPECT_EQ(http(port_, "/ping", {auth(), "x-catalog-token: " + wrong_byte}).status, 200);
}

TEST_F(ProtocolTest, RoutesAnswerWithTheirExactBodiesAndHeaders) {
  start();
  auto v = add_volume("Card");
  (void)v;
  auto a1 = add_asset();
  auto a2 = add_asset();
  auto a5 = add_asset();
  // Deleting a2 leaves a1 and a5, so /ids lists two ids and asset_count is 2. It also gives an id
  // that once existed but now matches no row.
  exec("DELETE FROM cat_assets WHERE id = " + std::to_string(a2));
  std::string thumb = add_derivative(a1, "thumb");
  std::string preview = add_derivative(a1, "preview");
  // a5 has a thumb but no preview, so /preview for a5 is 404 while the asset itself exists.
  add_derivative(a5, "thumb");
  // Key order and spacing are fixed, so the ping body is built as exact text. The device name goes
  // through a JSON dump so that its quotes and escapes match the body.
  std::string ping = fmt::format(
      R"({{"app":"morvane-desktop-catalog","version":"0.1.1","device_name":{},"asset_count":2}})",
      nlohmann::json(sync::device_name()).dump());
  const std::string id1 = std::to_string(a1);
  struct Case {
    std::string target;
    long status;
    std::string body;
    std::string type;
  };
  // Id rules shown here: a leading '+' and leading zeros are accepted, and the query is ignored.
  // Empty ids, letters, suffixes, percent-escapes and a bare sign give 400. Any value within the
  // signed 64-bit range parses: 9223372036854775807 and -9223372036854775808 give 404, while one
  // past either bound gives 400. Zero and negative ids parse but find nothing.
  const std::vector<Case> cases = {
      {"/ping", 200, ping, "application/json"},
      {"/ping?x=1&y", 200, ping, "application/json"},
      {"/ping/", 404, kUnknown, "application/json"},
      {"/PING", 404, kUnknown, "application/json"},
      {"/", 404, kUnknown, "application/json"},
      {"/ids", 200, fmt::format("[{},{}]", a1, a5), "application/json"},
      {"/ids/", 404, kUnknown, "application/json"},
      {"/thumb/" + id1, 200, thumb, "image/jpeg"},
      {"/thumb/+" + id1, 200, thumb, "image/jpeg"},
      {"/thumb/000" + id1, 200, thumb, "image/jpeg"},
      {"/thumb/" + id1 + "?size=big", 200, thumb, "image/jpeg"},
      {"/preview/" + id1, 200, preview, "image/jpeg"},
      {"/preview/" + std::to_string(a5), 404, kNotFound, "application/json"},
      {"/thumb/" + std::to_string(a2), 404, kNotFound, "application/json"},
      {"/thumb/-3", 404, kNotFound, "application/json"},
      {"/thumb/0", 404, kNotFound, "application/json"},
      {"/thumb/", 400, kBadId, "application/json"},
      {"/thumb/abc", 400, kBadId, "application/json"},
      {"/thumb/" + id1 + ".jpg", 400, kBadId, "application/json"},
      {"/thumb/" + id1 + "/", 400, kBadId, "application/json"},
      {"/thumb/%31", 400, kBadId, "application/json"},
      {"/thumb/+", 400, kBadId, "application/json"},
      {"/thumb/-", 400, kBadId, "application/json"},
      {"/thumb/+-1", 400, kBadId, "application/json"},
      {"/thumb/9223372036854775807", 404, kNotFound, "application/json"},
      {"/thumb/9223372036854775808", 400, kBadId, "application/json"},
      {"/thumb/-9223372036854775808", 404, kNotFound, "application/json"},
      {"/thumb/-9223372036854775809", 400, kBadId, "application/json"},
      {"/thumb/99999999999999999999", 400, kBadId, "application/json"},
      {"/Thumb/1", 404, kUnknown, "application/json"},
      {"/thumb", 404, kUnknown, "application/json"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.content_type, c.type) << c.target;
    // Every reply, errors included, closes the connection and carries no caching headers.
    EXPECT_NE(r.headers.find("\r\nConnection: close\r\n"), std::string::npos) << r.headers;
    EXPECT_EQ(r.headers.find("Cache-Control"), std::string::npos);
    EXPECT_EQ(r.headers.find("ETag"), std::string::npos);
  }
}

TEST_F(ProtocolTest, FixedErrorBodiesHaveTheirByteLengths) {
  EXPECT_EQ(std::string(kBadToken).size(), 21u);
  EXPECT_EQ(std::string(kBadId).size(), 18u);
  EXPECT_EQ(std::string(kNotFound).size(), 21u);
  EXPECT_EQ(std::string(kUnknown).size(), 28u);
  start();
  // Without a token, /ping answers 401 with kBadToken, whose 21 bytes must show up as the
  // Content-Length.
  auto r = http(port_, "/ping");
  EXPECT_NE(r.headers.find("Content-Length: 21\r\n"), std::string::npos) << r.headers;
}

TEST_F(ProtocolTest, DerivativeFileGoneOrRowMissingIsNotFound) {
  start();
  auto a = add_asset();
  add_derivative(a, "thumb");
  // The derivative row remains but its file is gone; the test expects this to look just like a
  // missing row.
  std::filesystem::remove_all(app_.paths.data_dir / "catalog-derivatives");
  auto r = get("/thumb/" + std::to_string(a));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, kNotFound);
  // A derivative row that names a folder is unreadable as a file too.
  exec(fmt::format("UPDATE cat_derivatives SET file_path = '{}' WHERE asset_id = {}",
                   home_.path().string(), a));
  EXPECT_EQ(get("/thumb/" + std::to_string(a)).body, kNotFound);
}

TEST_F(ProtocolTest, EmptyCatalogAndUnreadableTables) {
  start();
  EXPECT_EQ(get("/ids").body, "[]");
  auto ping = nlohmann::json::parse(get("/ping").body);
  EXPECT_EQ(ping["asset_count"], 0);
  EXPECT_EQ(ping["device_name"], sync::device_name());
  EXPECT_FALSE(ping["device_name"].get<std::string>().empty());

  // Foreign keys are turned off so that the dependent tables and cat_assets can be dropped without
  // constraint errors.
  exec("PRAGMA foreign_keys = OFF");
  exec("DROP TABLE cat_derivatives");
  exec("DROP TABLE cat_file_instances");
  exec("DROP TABLE cat_assets");
  // A failed read must not look like an empty catalog, which would tell the phone that
  // every photo was removed.
  auto ids = get("/ids");
  EXPECT_EQ(ids.status, 500);
  EXPECT_EQ(ids.body, R"({"error":"no such table: cat_assets"})");
  auto p = get("/ping");
  // /ping stays 200 with a count of 0 even though the count query fails; only /ids and /manifest
  // report the failure as a 500.
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(nlohmann::json::parse(p.body)["asset_count"], 0);
  // A failed derivative lookup is reported as not found, not as a 500.
  EXPECT_EQ(get("/thumb/1").body, kNotFound);
  auto m = get("/manifest");
  EXPECT_EQ(m.status, 500);
  EXPECT_EQ(m.body, R"({"error":"no such table: cat_assets"})");
}

TEST_F(ProtocolTest, AnyMethodIsHandledLikeGet) {
  start();
  auto a = add_asset();
  std::string thumb = add_derivative(a, "thumb");
  std::string target = "/thumb/" + std::to_string(a);
  auto post = http(port_, target, {auth()}, "POST", "ignored=body&x=1");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, thumb);
  auto other = http(port_, target, {auth()}, "PURGE");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, thumb);
  // HEAD sends no body, but its Content-Length still gives the full size of the thumbnail.
  auto head = http(port_, target, {auth()}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.headers.find("Content-Length: " + std::to_string(thumb.size())),
            std::string::npos);
  // POST goes through the same token check as GET.
  EXPECT_EQ(http(port_, "/ping", {}, "POST", "x").body, kBadToken);
}

TEST_F(ProtocolTest, MalformedAndOversizedRequestsAreRefusedWithoutHarm) {
  start();
  // Only the "huge body announced" case carries the token. The other cases send none and still
  // expect 400, 413, 501 or 505 rather than 401, so malformed requests are refused before the
  // token is looked at.
  const std::string tok = "x-catalog-token: " + token_ + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"not HTTP", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no target", "GET  HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"blank inside the target", "GET /pi ng HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"header without colon", "GET /ping HTTP/1.1\r\nBroken\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"blank before colon", "GET /ping HTTP/1.1\r\nx-catalog-token : a\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"folded header", "GET /ping HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"control byte in a value", "GET /ping HTTP/1.1\r\nA: b\x01\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bare line feed", "GET /ping HTTP/1.1\nA: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"other version", "GET /ping HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"bad length", "POST /ping HTTP/1.1\r\nContent-Length: 12x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two lengths", "POST /ping HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"huge body announced", "POST /ping HTTP/1.1\r\n" + tok + "Content-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"absurd length", "POST /ping HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"chunked body", "POST /ping HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"head too large", "GET /ping HTTP/1.1\r\nA: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"too many headers",
       "GET /ping HTTP/1.1\r\n" +
           [] {
             std::string h;
             // This builds lines h0 through h100, 101 headers of about 900 bytes in all, far below
             // the 20000-byte case. The 431 therefore comes from the number of headers, not from
             // their size.
             for (int i = 0; i < 101; ++i) h += "h" + std::to_string(i) + ": v\r\n";
             return h;
           }() +
           "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    std::string reply = raw_exchange(port_, {c.request});
    EXPECT_EQ(status_line(reply), c.status) << c.what;
    // Refusals carry no body at all.
    EXPECT_EQ(reply_body(reply), "") << c.what;
  }
  // An endless head is cut off at the limit, and the server still answers afterwards.
  std::string flood = "GET /ping HTTP/1.1\r\nA: ";
  // The head never ends: 1 MiB of 'z' follows with no line break. raw_exchange stops sending once
  // the server closes, and the test still expects a 431 status line.
  std::string reply = raw_exchange(port_, {flood, std::string(1 << 20, 'z')});
  EXPECT_EQ(status_line(reply), "HTTP/1.1 431 Request Header Fields Too Large");
  // The flood must not harm the server: a normal request is answered afterwards.
  EXPECT_EQ(get("/ping").status, 200);
}

TEST_F(ProtocolTest, RequestsArrivingInPiecesAndWithBodiesAreAnswered) {
  start();
  std::string tok = "x-catalog-token: " + token_ + "\r\n";
  // The request line and the final CRLF are split across pieces sent 30 ms apart, so the server
  // must gather bytes until the head is complete. An HTTP/1.0 request is answered with an HTTP/1.1
  // status line.
  std::string reply = raw_exchange(port_, {"GE", "T /ids HT", "TP/1.0\r\n" + tok, "\r", "\n"},
                                   std::chrono::milliseconds(30));
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(reply_body(reply), "[]");
  // The headers must come in this order, with Content-Type directly before Connection.
  EXPECT_NE(reply.find("\r\nContent-Type: application/json\r\nConnection: close\r\n"),
            std::string::npos)
      << reply;
  // A body is read and ignored, also when it comes after the head in pieces.
  reply = raw_exchange(
      port_, {"POST /ids HTTP/1.1\r\nContent-Length: 10\r\n" + tok + "\r\n01234", "56789"},
      std::chrono::milliseconds(30));
  EXPECT_EQ(reply_body(reply), "[]");
}

TEST(QueryParam, DecodesTheFirstMatchingValue) {
  struct Case {
    std::string target, name;
    std::optional<std::string> value;
  };
  // Rules shown here: the first pair with a value wins, and a bare name without '=' is skipped.
  // Names are matched before decoding and case-sensitively. '+' and %20 both become a space.
  // Malformed percent-escapes stay literal, so "%%41" gives "%A". Only the first '=' splits a
  // pair, and empty pairs are skipped. A second '?' belongs to a value. %FF, which is not valid
  // UTF-8, becomes the U+FFFD bytes EF BF BD.
  const std::vector<Case> cases = {
      {"/m", "a", std::nullopt},
      {"/m?", "a", std::nullopt},
      {"/m?a=1", "a", "1"},
      {"/m?a=1&a=2", "a", "1"},
      {"/m?a&a=2", "a", "2"},
      {"/m?b=1&a=", "a", ""},
      {"/m?A=1", "a", std::nullopt},
      {"/m?a%3D=1", "a=", std::nullopt},
      {"/m?a%3D=1", "a%3D", "1"},
      {"/m?ts=2024-05-01+10%3A00%3a00", "ts", "2024-05-01 10:00:00"},
      {"/m?ts=2024-05-01%2010:00:00", "ts", "2024-05-01 10:00:00"},
      {"/m?a=%2B", "a", "+"},
      {"/m?a=100%", "a", "100%"},
      {"/m?a=%4", "a", "%4"},
      {"/m?a=%zz1", "a", "%zz1"},
      {"/m?a=%4g", "a", "%4g"},
      {"/m?a=%%41", "a", "%A"},
      {"/m?a=x=y", "a", "x=y"},
      {"/m?a=%C3%A9", "a", "\xC3\xA9"},
      {"/m?a=%FF", "a", "\xEF\xBF\xBD"},
      {"/m?x=1?a=2", "a", std::nullopt},
      {"/m?x=1&&a=2", "a", "2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync::query_param(c.target, c.name), c.value) << c.target << " " << c.name;
  }
}

TEST(DeviceName, CleansWhatTheSystemGives) {
  // Surrounding whitespace is trimmed, a name left empty becomes "Tessary", and the stray Latin-1
  // byte 0xE9 is replaced with U+FFFD.
  EXPECT_EQ(sync::clean_device_name("Studio Mac\n"), "Studio Mac");
  EXPECT_EQ(sync::clean_device_name(" \t\n"), "Tessary");
  EXPECT_EQ(sync::clean_device_name("Caf\xE9 Mac"), "Caf\xEF\xBF\xBD Mac");
  TempDir dir;
  struct Case {
    std::string file, name;
  };
  // Double-quoted values with backslash escapes, single-quoted values and bare values must all be
  // read, and other keys such as CHASSIS are ignored.
  const std::vector<Case> cases = {
      {"PRETTY_HOSTNAME=\"Eve's \\\"Mac\\\"\"\nCHASSIS=laptop\n", "Eve's \"Mac\""},
      {"PRETTY_HOSTNAME='Studio \xC3\xA9'\n", "Studio \xC3\xA9"},
      {"PRETTY_HOSTNAME=Plain\n", "Plain"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "machine-info") << c.file;
    EXPECT_EQ(sync::device_name_from(dir / "machine-info"), c.name);
  }
  // Without a pretty name, the host name.
  char host[256] = {};
  // The buffer is zeroed and one byte is held back, so host ends in a null even if the name is cut
  // short.
  gethostname(host, sizeof host - 1);
  std::ofstream(dir / "machine-info") << "PRETTY_HOSTNAME=\"  \"\n";
  // A pretty name of only blanks counts as absent, just like a missing file, and the host name is
  // used instead.
  EXPECT_EQ(sync::device_name_from(dir / "machine-info"), sync::clean_device_name(host));
  EXPECT_EQ(sync::device_name_from(dir / "absent"), sync::clean_device_name(host));
}

}  // namespace
}  // namespace tessary::testing
