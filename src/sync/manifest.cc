#include "sync/manifest.h"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include <SQLiteCpp/Exception.h>

#include "catalog/rows.h"
#include "db/columns.h"
#include "db/kept_statement.h"
#include "db/pool.h"
#include "sync/json_text.h"
#include "sync/protocol.h"

namespace tessary::sync {
namespace {

// One statement reads the page: the assets after the cursor are chosen by change time and
// id alone (the sort carries nothing else), then each chosen asset is read with its
// preview row and one row per file instance. Rows come grouped by asset; the page's order
// is restored afterwards. The first instance by role (raw, then original, then the rest;
// the lowest id among equals) gives the name and folder, all of them give the drives.
// The statement is kept on each reader connection and found again by this exact text.
constexpr std::string_view kPageQuery = R"sql(
SELECT a.id, a.content_hash, a.capture_at, a.width, a.height, a.rating, a.people,
       a.keywords, a.updated_at, d.id IS NOT NULL, d.gen_dim, d.gen_quality,
       fi.filename, fi.rel_path, fi.role, fi.id, fi.volume_id
FROM cat_assets a
LEFT JOIN cat_derivatives d ON d.asset_id = a.id AND d.kind = 'preview'
LEFT JOIN cat_file_instances fi ON fi.asset_id = a.id
WHERE a.id IN (
  SELECT id FROM cat_assets
  WHERE (updated_at > ?1 OR (updated_at = ?1 AND id > ?2))
    AND updated_at < CURRENT_TIMESTAMP
  ORDER BY updated_at, id
  LIMIT ?3)
ORDER BY a.id)sql";
enum Column {
  kId,
  kContentHash,
  kCaptureAt,
  kWidth,
  kHeight,
  kRating,
  kPeople,
  kKeywords,
  kUpdatedAt,
  kHasPreview,
  kPreviewDim,
  kPreviewQuality,
  kFilename,
  kRelPath,
  kRole,
  kFileId,
  kVolumeId
};

// Typed column reads with the checks of db/columns.h; texts are copied into the page.
class RowReader {
 public:
  RowReader(sqlite3_stmt* s, std::string& text) : s_(s), text_(text) {}

  std::int64_t i64(int index) const {
    if (sqlite3_column_type(s_, index) != SQLITE_INTEGER) db::throw_invalid_column(s_, index);
    return sqlite3_column_int64(s_, index);
  }
  ManifestPage::Int opt_i64(int index) const {
    int type = sqlite3_column_type(s_, index);
    if (type == SQLITE_NULL) return {};
    if (type != SQLITE_INTEGER) db::throw_invalid_column(s_, index);
    return {sqlite3_column_int64(s_, index), true};
  }
  ManifestPage::Text text(int index) const {
    if (sqlite3_column_type(s_, index) != SQLITE_TEXT) db::throw_invalid_column(s_, index);
    return copy(index);
  }
  ManifestPage::Text opt_text(int index) const {
    int type = sqlite3_column_type(s_, index);
    if (type == SQLITE_NULL) return {};
    if (type != SQLITE_TEXT) db::throw_invalid_column(s_, index);
    return copy(index);
  }

 private:
  ManifestPage::Text copy(int index) const {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s_, index));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(s_, index));
    ManifestPage::Text t{text_.size(), size, true};
    if (size > 0) text_.append(bytes, size);
    return t;
  }
  sqlite3_stmt* s_;
  std::string& text_;
};

int role_rank(sqlite3_stmt* s) {
  if (sqlite3_column_type(s, kRole) != SQLITE_TEXT) return 2;
  std::string_view role(reinterpret_cast<const char*>(sqlite3_column_text(s, kRole)),
                        static_cast<std::size_t>(sqlite3_column_bytes(s, kRole)));
  if (role == "raw") return 0;
  if (role == "original") return 1;
  return 2;
}

// The file instance chosen so far for the asset being read. Only the chosen instance's
// name and folder are checked for their type, as only they are used.
struct ChosenFile {
  int rank = 3;  // none yet
  std::int64_t id = 0;
  int bad_type = 0;  // SQLITE_* type of a name or folder that is not text; 0 when fine
  int bad_index = 0;

  // Takes the instance on the current row when it comes before the chosen one.
  void offer(sqlite3_stmt* s, const RowReader& read, ManifestPage::Row& row) {
    int r = role_rank(s);
    std::int64_t file_id = sqlite3_column_int64(s, kFileId);
    if (r > rank || (r == rank && file_id >= id)) return;
    rank = r;
    id = file_id;
    bad_type = 0;
    row.filename = {};
    row.rel_path = {};
    for (int index : {kFilename, kRelPath}) {
      int type = sqlite3_column_type(s, index);
      if (type != SQLITE_TEXT && type != SQLITE_NULL) {
        bad_type = type;
        bad_index = index;
      }
    }
    if (bad_type == 0) {
      row.filename = read.opt_text(kFilename);
      row.rel_path = read.opt_text(kRelPath);
    }
  }
  void check(sqlite3_stmt* s) const {
    if (bad_type != 0) {
      db::throw_invalid_column(bad_type, bad_index, sqlite3_column_name(s, bad_index));
    }
  }
};

std::int64_t int_param(std::string_view target, std::string_view name, std::int64_t fallback) {
  auto text = query_param(target, name);
  if (!text) return fallback;
  return parse_i64(*text).value_or(fallback);
}

void append_opt_int(std::string& out, ManifestPage::Int v) {
  if (v.present) {
    json_text::append_int(out, v.value);
  } else {
    out += "null";
  }
}

}  // namespace

ManifestPage read_manifest_page(SQLite::Database& conn, const std::string& since_ts,
                                std::int64_t since_id, std::int64_t limit) {
  sqlite3* db = conn.getHandle();
  db::KeptStatement query(conn, kPageQuery);
  sqlite3_stmt* q = query.get();
  sqlite3_bind_text(q, 1, since_ts.data(), static_cast<int>(since_ts.size()), SQLITE_STATIC);
  sqlite3_bind_int64(q, 2, since_id);
  sqlite3_bind_int64(q, 3, limit + 1);

  ManifestPage page;
  RowReader read(q, page.text);
  ChosenFile chosen;
  while (true) {
    int rc = sqlite3_step(q);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw SQLite::Exception(db, rc);
    std::int64_t id = read.i64(kId);
    if (page.rows.empty() || page.rows.back().id != id) {
      chosen.check(q);
      chosen = {};
      ManifestPage::Row r;
      r.id = id;
      r.content_hash = read.text(kContentHash);
      r.capture_at = read.opt_i64(kCaptureAt);
      r.width = read.opt_i64(kWidth);
      r.height = read.opt_i64(kHeight);
      r.rating = read.i64(kRating);
      r.people = read.opt_text(kPeople);
      r.keywords = read.opt_text(kKeywords);
      r.updated_at = read.text(kUpdatedAt);
      r.has_preview = read.i64(kHasPreview) != 0;
      r.preview_dim = read.opt_i64(kPreviewDim);
      r.preview_quality = read.opt_i64(kPreviewQuality);
      r.volumes_begin = r.volumes_end = page.volume_ids.size();
      page.rows.push_back(r);
    }
    if (sqlite3_column_type(q, kFileId) == SQLITE_NULL) continue;  // an asset without files
    ManifestPage::Row& row = page.rows.back();
    page.volume_ids.push_back(read.i64(kVolumeId));
    row.volumes_end = page.volume_ids.size();
    chosen.offer(q, read, row);
  }
  chosen.check(q);

  // Change time, then id: the order the assets were chosen in. Only texts are chosen
  // (every other type fails the comparison with a text), and text compares by its bytes.
  std::sort(page.rows.begin(), page.rows.end(),
            [&](const ManifestPage::Row& a, const ManifestPage::Row& b) {
              int c = page.view(a.updated_at).compare(page.view(b.updated_at));
              return c != 0 ? c < 0 : a.id < b.id;
            });
  page.has_more = static_cast<std::int64_t>(page.rows.size()) > limit;
  if (page.has_more) page.rows.resize(static_cast<std::size_t>(limit));
  return page;
}

std::string manifest_json(const ManifestPage& page, const VolumeLabels& labels) {
  std::string out;
  out.reserve(page.text.size() + page.rows.size() * 320 + 96);
  std::vector<const std::string*> names;
  out += R"({"assets":[)";
  for (std::size_t i = 0; i < page.rows.size(); ++i) {
    const ManifestPage::Row& r = page.rows[i];
    if (i > 0) out += ',';
    out += R"({"id":)";
    json_text::append_int(out, r.id);
    out += R"(,"content_hash":)";
    json_text::append_string(out, page.view(r.content_hash));
    out += R"(,"capture_at":)";
    append_opt_int(out, r.capture_at);
    out += R"(,"width":)";
    append_opt_int(out, r.width);
    out += R"(,"height":)";
    append_opt_int(out, r.height);
    out += R"(,"rating":)";
    json_text::append_int(out, r.rating);
    out += R"(,"filename":)";
    json_text::append_string(out, page.view(r.filename));
    std::string_view rel_path = page.view(r.rel_path);
    size_t slash = rel_path.rfind('/');
    out += R"(,"folder":)";
    json_text::append_string(
        out, slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash));
    out += R"(,"people":)";
    json_text::append_string_array(
        out, r.people.present ? std::optional(page.view(r.people)) : std::nullopt);
    out += R"(,"keywords":)";
    json_text::append_string_array(
        out, r.keywords.present ? std::optional(page.view(r.keywords)) : std::nullopt);

    // Labels sorted by their bytes, each once: two drives labelled alike show as one.
    names.clear();
    for (std::size_t v = r.volumes_begin; v < r.volumes_end; ++v) {
      auto it = labels.find(page.volume_ids[v]);
      if (it != labels.end()) names.push_back(&it->second);
    }
    std::sort(names.begin(), names.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });
    names.erase(std::unique(names.begin(), names.end(),
                            [](const std::string* a, const std::string* b) { return *a == *b; }),
                names.end());
    out += R"(,"volumes":[)";
    for (std::size_t n = 0; n < names.size(); ++n) {
      if (n > 0) out += ',';
      json_text::append_string(out, *names[n]);
    }
    out += R"(],"has_preview":)";
    out += r.has_preview ? "true" : "false";
    out += R"(,"preview_gen":)";
    if (r.preview_dim.present && r.preview_quality.present) {
      out += '"';
      json_text::append_int(out, r.preview_dim.value);
      out += 'q';
      json_text::append_int(out, r.preview_quality.value);
      out += '"';
    } else {
      out += "null";
    }
    out += R"(,"updated_at":)";
    json_text::append_string(out, page.view(r.updated_at));
    out += '}';
  }
  out += R"(],"next_ts":)";
  if (page.rows.empty()) {
    out += R"(null,"next_id":null)";
  } else {
    json_text::append_string(out, page.view(page.rows.back().updated_at));
    out += R"(,"next_id":)";
    json_text::append_int(out, page.rows.back().id);
  }
  out += R"(,"has_more":)";
  out += page.has_more ? "true" : "false";
  out += '}';
  return out;
}

HttpResponse manifest_route(std::string_view target, db::DbPool& db) {
  std::string since_ts = query_param(target, "since_ts").value_or("");
  std::int64_t since_id = int_param(target, "since_id", 0);
  std::int64_t limit = std::clamp<std::int64_t>(int_param(target, "limit", kDefaultManifestLimit),
                                                1, kMaxManifestLimit);
  try {
    auto labels = db.read([](SQLite::Database& conn) {
      VolumeLabels out;
      for (auto& v : catalog::read_volume_rows(conn)) out.emplace(v.id, std::move(v.label));
      return out;
    });
    ManifestPage page = db.read([&](SQLite::Database& conn) {
      return read_manifest_page(conn, since_ts, since_id, limit);
    });
    return json_response(200, manifest_json(page, labels));
  } catch (const std::exception& e) {
    return json_response(500, database_error_body(e.what()));
  }
}

}  // namespace tessary::sync
