// The catalog sync protocol: one request in, one answer out. The token in the
// `x-catalog-token` header is checked first for every path; then "/ping", "/ids",
// "/manifest" (sync/manifest.h), "/thumb/<id>" and "/preview/<id>" are answered, and
// anything else is an unknown endpoint. Only reads: nothing here changes the catalog.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/parse_int.h"
#include "sync/http_server.h"

namespace tessary::db {
class DbPool;
}

namespace tessary::sync {

// What a worker hands each request: its copies of the token and the version, and the
// database through which the catalog rows (and so the derivative files) are found.
struct SyncContext {
  std::string token;
  std::string version;
  std::shared_ptr<db::DbPool> db;
};

HttpResponse sync_request(const HttpRequest& request, const SyncContext& context);

// A reply with a JSON (or any prepared) body, `Content-Type: application/json` and
// `Connection: close`.
HttpResponse json_response(int status, std::string body);

// The body {"error":"<text>"} for a database failure, with every '"' of the text turned
// into '\''.
std::string database_error_body(std::string_view text);

// Compact JSON text; invalid UTF-8 in stored texts becomes U+FFFD instead of failing.
std::string compact(const nlohmann::ordered_json& value);

// The decoded value of the first `name=` parameter of the target's query: '+' is a
// blank, %XX a byte, a '%' without two hex digits stays as it is; invalid UTF-8 becomes
// U+FFFD. nullopt when the parameter is absent.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

// Whether `presented` equals `token`, in time that does not depend on where they differ.
bool token_matches(std::string_view presented, std::string_view token);

}  // namespace tessary::sync
