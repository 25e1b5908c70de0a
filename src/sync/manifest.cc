#include "sync/manifest.h"

#include <algorithm>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "catalog/rows.h"
#include "db/columns.h"
#include "db/pool.h"
#include "sync/protocol.h"

namespace tessary::sync {
namespace {

using Json = nlohmann::ordered_json;

// The page's assets are chosen first, by change time and id alone, so the per-asset
// columns are worked out for the rows of the page only, not for every asset before the
// sort. The first file instance by role (raw, then original, then the rest) describes the
// asset; the id settles ties, so both subqueries pick the same file.
constexpr const char* kPageQuery = R"sql(
WITH page AS (
  SELECT id, updated_at FROM cat_assets
  WHERE (updated_at > ?1 OR (updated_at = ?1 AND id > ?2))
    AND updated_at < CURRENT_TIMESTAMP
  ORDER BY updated_at, id
  LIMIT ?3
)
SELECT a.id, a.content_hash, a.capture_at, a.width, a.height, a.rating, a.people,
       a.keywords, a.updated_at,
       (SELECT fi.filename FROM cat_file_instances fi WHERE fi.asset_id = a.id
         ORDER BY CASE fi.role WHEN 'raw' THEN 0 WHEN 'original' THEN 1 ELSE 2 END, fi.id
         LIMIT 1),
       (SELECT fi.rel_path FROM cat_file_instances fi WHERE fi.asset_id = a.id
         ORDER BY CASE fi.role WHEN 'raw' THEN 0 WHEN 'original' THEN 1 ELSE 2 END, fi.id
         LIMIT 1),
       d.id IS NOT NULL, d.gen_dim, d.gen_quality
FROM page p
JOIN cat_assets a ON a.id = p.id
LEFT JOIN cat_derivatives d ON d.asset_id = a.id AND d.kind = 'preview'
ORDER BY p.updated_at, p.id
)sql";

struct ManifestRow {
  std::int64_t id = 0;
  std::string content_hash;
  std::optional<std::int64_t> capture_at, width, height;
  std::int64_t rating = 0;
  std::optional<std::string> people, keywords;
  std::string updated_at;
  std::optional<std::string> filename, rel_path;
  bool has_preview = false;
  std::optional<std::int64_t> preview_dim, preview_quality;
};

Json optional_int(const std::optional<std::int64_t>& v) {
  return v ? Json(*v) : Json();
}

// The stored text when it is exactly a JSON array of strings; else an empty array.
Json string_array(const std::optional<std::string>& text) {
  Json out = Json::array();
  if (!text) return out;
  Json parsed = Json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& item : parsed) {
    if (!item.is_string()) return Json::array();
  }
  return parsed;
}

std::int64_t int_param(std::string_view target, std::string_view name, std::int64_t fallback) {
  auto text = query_param(target, name);
  if (!text) return fallback;
  return parse_i64(*text).value_or(fallback);
}

}  // namespace

Json read_manifest_page(SQLite::Database& conn, const std::map<std::int64_t, std::string>& labels,
                        const std::string& since_ts, std::int64_t since_id, std::int64_t limit) {
  SQLite::Statement q(conn, kPageQuery);
  q.bind(1, since_ts);
  q.bind(2, since_id);
  q.bind(3, limit + 1);
  std::vector<ManifestRow> rows;
  while (q.executeStep()) {
    ManifestRow r;
    r.id = db::column_i64(q, 0);
    r.content_hash = db::column_text(q, 1);
    r.capture_at = db::column_opt_i64(q, 2);
    r.width = db::column_opt_i64(q, 3);
    r.height = db::column_opt_i64(q, 4);
    r.rating = db::column_i64(q, 5);
    r.people = db::column_opt_text(q, 6);
    r.keywords = db::column_opt_text(q, 7);
    r.updated_at = db::column_text(q, 8);
    r.filename = db::column_opt_text(q, 9);
    r.rel_path = db::column_opt_text(q, 10);
    r.has_preview = db::column_i64(q, 11) != 0;
    r.preview_dim = db::column_opt_i64(q, 12);
    r.preview_quality = db::column_opt_i64(q, 13);
    rows.push_back(std::move(r));
  }
  bool has_more = static_cast<std::int64_t>(rows.size()) > limit;
  if (has_more) rows.resize(static_cast<size_t>(limit));

  SQLite::Statement volumes(conn, "SELECT volume_id FROM cat_file_instances WHERE asset_id = ?1");
  Json assets = Json::array();
  for (const auto& r : rows) {
    volumes.reset();
    volumes.bind(1, r.id);
    std::vector<std::string> names;
    while (volumes.executeStep()) {
      auto it = labels.find(db::column_i64(volumes, 0));
      if (it != labels.end()) names.push_back(it->second);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());

    std::string folder;
    if (r.rel_path) {
      size_t slash = r.rel_path->rfind('/');
      if (slash != std::string::npos) folder = r.rel_path->substr(0, slash);
    }
    Json preview_gen;
    if (r.preview_dim && r.preview_quality) {
      preview_gen = std::to_string(*r.preview_dim) + "q" + std::to_string(*r.preview_quality);
    }
    assets.push_back(Json{{"id", r.id},
                          {"content_hash", r.content_hash},
                          {"capture_at", optional_int(r.capture_at)},
                          {"width", optional_int(r.width)},
                          {"height", optional_int(r.height)},
                          {"rating", r.rating},
                          {"filename", r.filename.value_or("")},
                          {"folder", folder},
                          {"people", string_array(r.people)},
                          {"keywords", string_array(r.keywords)},
                          {"volumes", names},
                          {"has_preview", r.has_preview},
                          {"preview_gen", preview_gen},
                          {"updated_at", r.updated_at}});
  }
  Json page{{"assets", assets}, {"next_ts", nullptr}, {"next_id", nullptr}, {"has_more", has_more}};
  if (!rows.empty()) {
    page["next_ts"] = rows.back().updated_at;
    page["next_id"] = rows.back().id;
  }
  return page;
}

HttpResponse manifest_route(std::string_view target, db::DbPool& db) {
  std::string since_ts = query_param(target, "since_ts").value_or("");
  std::int64_t since_id = int_param(target, "since_id", 0);
  std::int64_t limit = std::clamp<std::int64_t>(int_param(target, "limit", kDefaultManifestLimit),
                                                1, kMaxManifestLimit);
  try {
    auto labels = db.read([](SQLite::Database& conn) {
      std::map<std::int64_t, std::string> out;
      for (auto& v : catalog::read_volume_rows(conn)) out.emplace(v.id, std::move(v.label));
      return out;
    });
    Json page = db.read([&](SQLite::Database& conn) {
      return read_manifest_page(conn, labels, since_ts, since_id, limit);
    });
    return json_response(200, compact(page));
  } catch (const std::exception& e) {
    return json_response(500, database_error_body(e.what()));
  }
}

}  // namespace tessary::sync
