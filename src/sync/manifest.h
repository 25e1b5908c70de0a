// The catalog manifest that phones page through: assets in the order of their last change
// (`updated_at`, then id), each page ending with the cursor (`next_ts`, `next_id`) that the
// phone sends back as `since_ts` and `since_id` to get what came after.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "sync/http_server.h"

namespace tessary::db {
class DbPool;
}

namespace tessary::sync {

inline constexpr std::int64_t kDefaultManifestLimit = 500;
inline constexpr std::int64_t kMaxManifestLimit = 2000;

// One page as JSON ({"assets":[…],"next_ts":…,"next_id":…,"has_more":…}). Assets changed
// in the current second are left for a later page: a cursor never points into a second
// that can still receive changes, so an asset changed right after a page is served again.
// Throws the database's exception.
nlohmann::ordered_json read_manifest_page(SQLite::Database& conn,
                                          const std::map<std::int64_t, std::string>& labels,
                                          const std::string& since_ts, std::int64_t since_id,
                                          std::int64_t limit);

// The "/manifest" route: 200 with a page, or 500 with the database's error.
HttpResponse manifest_route(std::string_view target, db::DbPool& db);

}  // namespace tessary::sync
