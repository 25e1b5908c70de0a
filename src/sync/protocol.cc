/*
 * Answers the phone's sync requests: sync_request checks the token header, then routes by the path
 * before '?' to the asset count, the id list, the manifest or a derivative file. Every route reads
 * through the pool's reader connections and replies through json_response or with the same
 * Connection: close header. Database failures differ per route: ping reports zero assets, ids and
 * the manifest answer 500, and derivatives answer 404. query_param, compact and
 * database_error_body are shared with the manifest route.
 */
#include "sync/protocol.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "catalog/rows.h"
#include "core/utf8.h"
#include "db/pool.h"
#include "sync/device_name.h"
#include "sync/manifest.h"

namespace tessary::sync {
namespace {

constexpr std::string_view kBadToken = R"({"error":"bad token"})";
constexpr std::string_view kBadId = R"({"error":"bad id"})";
constexpr std::string_view kNotFound = R"({"error":"not found"})";
constexpr std::string_view kUnknownEndpoint = R"({"error":"unknown endpoint"})";
constexpr std::string_view kTokenHeader = "x-catalog-token";
constexpr std::string_view kThumbPrefix = "/thumb/";
constexpr std::string_view kPreviewPrefix = "/preview/";

// Folds only ASCII A–Z before comparing with an already lowercase name, so "X-Catalog-Token"
// matches kTokenHeader.
bool header_name_is(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

// Hashing both sides gives token_matches two 32-byte digests to compare, whatever the lengths of
// the inputs.
std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole file, or nullopt when it is missing, unreadable or not a regular file.
std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Sized from fstat, then read until end of file. When the buffer is full it grows by 65536 so a
  // read can still report the end: an empty file grows to 65536, reads 0 bytes, and is cut back to
  // empty.
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (true) {
    if (done == bytes.size()) bytes.resize(done + 65536);  // the file grew meanwhile
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

HttpResponse ping(const SyncContext& ctx) {
  std::int64_t count = 0;
  try {
    count = ctx.db->read([](SQLite::Database& conn) {
      return conn.execAndGet("SELECT COUNT(*) FROM cat_assets").getInt64();
    });
  } catch (const std::exception&) {
    count = 0;  // the phone still learns it reached the right program
  }
  nlohmann::ordered_json body{{"app", "morvane-desktop-catalog"},
                              {"version", ctx.version},
                              {"device_name", device_name()},
                              {"asset_count", count}};
  return json_response(200, compact(body));
}

// A failed read is an error status, never an empty list: the phone takes this list as the
// whole catalog, so [] would tell it that every photo was removed.
HttpResponse ids(const SyncContext& ctx) {
  std::vector<std::int64_t> list;
  try {
    list = ctx.db->read([](SQLite::Database& conn) {
      SQLite::Statement q(conn, "SELECT id FROM cat_assets ORDER BY id");
      std::vector<std::int64_t> out;
      while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
      return out;
    });
  } catch (const std::exception& e) {
    return json_response(500, database_error_body(e.what()));
  }
  std::string body = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) body += ',';
    body += std::to_string(list[i]);
  }
  body += ']';
  return json_response(200, std::move(body));
}

HttpResponse derivative(std::string_view id_text, const std::string& kind, const SyncContext& ctx) {
  auto id = parse_i64(id_text);
  // An id that parse_i64 rejects is a 400; a missing row, a database failure and an unreadable
  // file all answer 404 alike.
  if (!id) return json_response(400, std::string(kBadId));
  std::optional<std::string> path;
  try {
    path = ctx.db->read([&](SQLite::Database& conn) {
      return catalog::derivative_path_for_asset(conn, *id, kind);
    });
  } catch (const std::exception&) {
    path.reset();
  }
  if (!path) return json_response(404, std::string(kNotFound));
  auto bytes = read_file(*path);
  if (!bytes) return json_response(404, std::string(kNotFound));
  HttpResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", "image/jpeg"}, {"Connection", "close"}};
  r.body = std::move(*bytes);
  return r;
}

}  // namespace

HttpResponse json_response(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}, {"Connection", "close"}};
  r.body = std::move(body);
  return r;
}

std::string compact(const nlohmann::ordered_json& value) {
  // An indent of -1 gives the compact form; the replace handler writes U+FFFD for invalid UTF-8
  // instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string database_error_body(std::string_view text) {
  std::string message(text);
  for (char& c : message) {
    // Each '"' becomes '\'' before compact writes the text; every other character is left to its
    // escaping.
    if (c == '"') c = '\'';
  }
  return compact(nlohmann::ordered_json{{"error", message}});
}

bool token_matches(std::string_view presented, std::string_view token) {
  auto a = sha256(presented);
  auto b = sha256(token);
  // The digests are compared over all 32 bytes first; the length check then rejects a presented
  // value of another length.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0 && presented.size() == token.size();
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  // Without '?' there is no query. Each '&'-separated piece is matched by the name before its '=';
  // a piece without '=' is skipped, and the first match wins.
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (true) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      std::string_view raw = piece.substr(eq + 1);
      std::string bytes;
      for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '+') {
          bytes += ' ';
        } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
                   hex_value(raw[i + 2]) >= 0) {
          // "%41" becomes one byte and skips the two digits; "%4" at the end or "%zz" is copied as
          // it stands.
          bytes += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
          i += 2;
        } else {
          bytes += c;
        }
      }
      // Decoded bytes may form invalid UTF-8, which lossy turns into U+FFFD.
      return utf8::lossy(bytes);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

HttpResponse sync_request(const HttpRequest& request, const SyncContext& ctx) {
  std::string_view target = request.target;
  // Routes match on the path alone, so "/ids?x=1" is answered as "/ids".
  std::string_view path = target.substr(0, target.find('?'));

  const std::string* presented = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (header_name_is(name, kTokenHeader)) {
      presented = &value;
      break;
    }
  }
  // The token is checked before any path, so an unknown path without a valid token gets 401, not
  // 404.
  if (presented == nullptr || !token_matches(*presented, ctx.token)) {
    return json_response(401, std::string(kBadToken));
  }

  if (path == "/ids") return ids(ctx);
  if (path == "/ping") return ping(ctx);
  if (path == "/manifest") return manifest_route(target, *ctx.db);
  if (path.starts_with(kThumbPrefix)) {
    // Whatever follows the prefix is the id text: "/thumb/12" asks for the thumb of asset 12.
    return derivative(path.substr(kThumbPrefix.size()), "thumb", ctx);
  }
  if (path.starts_with(kPreviewPrefix)) {
    return derivative(path.substr(kPreviewPrefix.size()), "preview", ctx);
  }
  return json_response(404, std::string(kUnknownEndpoint));
}

}  // namespace tessary::sync
