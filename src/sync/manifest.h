// The catalog manifest that phones page through: assets in the order of their last change
// (`updated_at`, then id), each page ending with the cursor (`next_ts`, `next_id`) that the
// phone sends back as `since_ts` and `since_id` to get what came after.
//
// A page is read in one go on a reader connection and written as JSON after the connection
// is given back, so a reader is held only as long as the database work takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "sync/http_server.h"

namespace tessary::db {
class DbPool;
}

namespace tessary::sync {

inline constexpr std::int64_t kDefaultManifestLimit = 500;
inline constexpr std::int64_t kMaxManifestLimit = 2000;

// Drive labels by volume id.
using VolumeLabels = std::map<std::int64_t, std::string>;

// The rows of one page as read. Texts are kept back to back in `text` (one buffer for the
// page rather than one allocation per value).
struct ManifestPage {
  struct Text {
    std::size_t at = 0, size = 0;
    bool present = false;
  };
  struct Int {
    std::int64_t value = 0;
    bool present = false;
  };
  struct Row {
    std::int64_t id = 0;
    Text content_hash;
    Int capture_at, width, height;
    std::int64_t rating = 0;
    Text people, keywords, updated_at;
    Text filename, rel_path;  // of the chosen file instance; absent without one
    bool has_preview = false;
    Int preview_dim, preview_quality;
    std::size_t volumes_begin = 0, volumes_end = 0;  // the row's range of `volume_ids`
  };

  std::string text;
  std::vector<Row> rows;
  std::vector<std::int64_t> volume_ids;  // of every file instance, in the order read
  bool has_more = false;

  std::string_view view(Text t) const { return std::string_view(text).substr(t.at, t.size); }
};

// Reads one page in a single read transaction. Assets changed in the current second are
// left for a later page: a cursor never points into a second that can still receive
// changes, so an asset changed right after a page is served again. Throws the database's
// exception.
ManifestPage read_manifest_page(SQLite::Database& conn, const std::string& since_ts,
                                std::int64_t since_id, std::int64_t limit);

// The page as compact JSON ({"assets":[…],"next_ts":…,"next_id":…,"has_more":…}).
std::string manifest_json(const ManifestPage& page, const VolumeLabels& labels);

// The "/manifest" route: 200 with a page, or 500 with the database's error.
HttpResponse manifest_route(std::string_view target, db::DbPool& db);

}  // namespace tessary::sync
