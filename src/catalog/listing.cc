/*
 * Builds one page of the asset listing. A fixed SELECT gets one AND clause per filter that is set,
 * and the values those clauses need go into a parameter list whose 1-based positions the ?N
 * placeholders name. After the page is stepped, a second prepared statement runs once per asset to
 * collect the drives holding its copies. That pass sets the online flag and the sorted, unique
 * drive labels. to_json turns a listed asset into JSON, and the CatalogFilter decoder reads a
 * filter from a request.
 */
#include "catalog/listing.h"

#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "catalog/folder_scope.h"
#include "core/utf8.h"
#include "db/columns.h"

namespace tessary::catalog {
namespace {

using db::column_i64;
using db::column_opt_i64;
using db::column_opt_text;

// Each display column comes from a correlated subquery. The filename prefers role 'raw', then
// 'original', then any other role. "WHERE 1=1" lets every filter be appended as " AND ...". The
// column order here must match the positions read in library_row.
constexpr std::string_view kListSelect =
    "SELECT a.id, a.capture_at, a.rating, a.width, a.height, a.people, a.keywords, "
    "(SELECT filename FROM cat_file_instances i2 WHERE i2.asset_id = a.id ORDER BY CASE "
    "i2.role WHEN 'raw' THEN 0 WHEN 'original' THEN 1 ELSE 2 END LIMIT 1) AS filename, "
    "(SELECT file_path FROM cat_derivatives d WHERE d.asset_id = a.id AND d.kind = 'thumb') "
    "AS thumb_path, "
    "(SELECT file_path FROM cat_derivatives d WHERE d.asset_id = a.id AND d.kind = 'preview') "
    "AS preview_path FROM cat_assets a WHERE 1=1";

// Reads columns 0 to 9 by position, in kListSelect's order. Reordering the SELECT list means
// changing these indexes too.
LibraryRow library_row(const SQLite::Statement& q) {
  LibraryRow r;
  r.id = column_i64(q, 0);
  r.capture_at = column_opt_i64(q, 1);
  r.rating = column_i64(q, 2);
  r.width = column_opt_i64(q, 3);
  r.height = column_opt_i64(q, 4);
  r.people = column_opt_text(q, 5);
  r.keywords = column_opt_text(q, 6);
  r.filename = column_opt_text(q, 7);
  r.thumb_path = column_opt_text(q, 8);
  r.preview_path = column_opt_text(q, 9);
  return r;
}

// A bound value of the query, in parameter order.
using Param = std::variant<std::int64_t, std::string>;

}  // namespace

std::vector<ListedAsset> list_assets(SQLite::Database& conn, const std::vector<VolumeRow>& drives,
                                     const CatalogFilter& filter) {
  // Every drive gets a label entry, online or not, so offline copies still name their drive.
  // emplace keeps the first label when an id repeats.
  std::set<std::int64_t> online;
  std::map<std::int64_t, std::string> labels;
  for (const auto& d : drives) {
    if (d.is_online) online.insert(d.id);
    labels.emplace(d.id, d.label);
  }

  std::string sql(kListSelect);
  // Each clause pushes its values first and then formats their placeholder numbers from
  // params.size(). The numbers therefore shift with the filters set before it.
  std::vector<Param> params;
  const std::string text = filter.text ? std::string(utf8::trim(*filter.text)) : std::string();
  // This clause is always first when present, which is why it can name ?1 directly, three times
  // over.
  if (!text.empty()) {
    // The search text stays a LIKE pattern: '%' and '_' in it are wildcards.
    sql +=
        " AND (EXISTS (SELECT 1 FROM cat_file_instances fi WHERE fi.asset_id = a.id AND "
        "fi.filename LIKE ?1 COLLATE NOCASE) OR a.people LIKE ?1 COLLATE NOCASE OR a.keywords "
        "LIKE ?1 COLLATE NOCASE)";
    // For example, "beach" becomes the pattern "%beach%".
    params.emplace_back(fmt::format("%{}%", text));
  }
  // The drive is ?2 when a search text precedes it, else ?1.
  if (filter.volume_id) {
    params.emplace_back(*filter.volume_id);
    sql += fmt::format(
        " AND EXISTS (SELECT 1 FROM cat_file_instances fv WHERE fv.asset_id = a.id AND "
        "fv.volume_id = ?{})",
        params.size());
  }
  // The folder filter applies only when both values are set. Either one alone is ignored.
  if (filter.folder_volume_id && filter.folder) {
    params.emplace_back(*filter.folder_volume_id);
    // Kept because the two range bounds are pushed after it and shift params.size().
    const int volume_param = static_cast<int>(params.size());
    if (filter.folder->empty()) {
      sql += fmt::format(
          " AND EXISTS (SELECT 1 FROM cat_file_instances ff WHERE ff.asset_id = a.id AND "
          "ff.volume_id = ?{} AND {})",
          volume_param, root_files_condition("ff"));
    } else {
      // The lower and upper bounds take positions volume_param+1 and volume_param+2.
      // folder_prefix_condition is handed the first of the two.
      PrefixRange range = folder_prefix_range(*filter.folder);
      params.emplace_back(std::move(range.lower));
      params.emplace_back(std::move(range.upper));
      sql += fmt::format(
          " AND EXISTS (SELECT 1 FROM cat_file_instances ff WHERE ff.asset_id = a.id AND "
          "ff.volume_id = ?{} AND {})",
          volume_param, folder_prefix_condition("ff", volume_param + 1));
    }
  }
  // Undated assets sort last because "IS NULL" is 0 before 1. Newest capture comes first, and
  // higher id breaks ties, which gives every row a fixed place between pages.
  sql += " ORDER BY a.capture_at IS NULL, a.capture_at DESC, a.id DESC";
  // Limit is clamped to at least 1 and offset to at least 0. With every filter and a non-root
  // folder, five values precede these, giving "LIMIT ?6 OFFSET ?7".
  params.emplace_back(std::max<std::int64_t>(filter.limit, 1));
  params.emplace_back(std::max<std::int64_t>(filter.offset, 0));
  sql += fmt::format(" LIMIT ?{} OFFSET ?{}", params.size() - 1, params.size());

  SQLite::Statement q(conn, sql);
  for (size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    // The variant selects the int64 or string bind overload at placeholder i+1.
    std::visit([&](const auto& v) { q.bind(index, v); }, params[i]);
  }
  std::vector<ListedAsset> out;
  while (q.executeStep()) out.push_back(ListedAsset{library_row(q), false, {}});

  // Prepared once, then reset and rebound per asset, so a page of N assets makes N more queries.
  SQLite::Statement drives_of(conn, "SELECT volume_id FROM cat_file_instances WHERE asset_id = ?1");
  for (auto& a : out) {
    drives_of.reset();
    drives_of.bind(1, a.row.id);
    while (drives_of.executeStep()) {
      const std::int64_t id = column_i64(drives_of, 0);
      // A single copy on an online drive marks the asset online. Volume ids missing from `drives`
      // are skipped.
      if (online.count(id)) a.online = true;
      if (auto it = labels.find(id); it != labels.end()) a.volumes.push_back(it->second);
    }
    // Sort and unique leave each label once. Two drives with the same label therefore show as one.
    std::sort(a.volumes.begin(), a.volumes.end());
    a.volumes.erase(std::unique(a.volumes.begin(), a.volumes.end()), a.volumes.end());
  }
  return out;
}

// A missing optional becomes JSON null, but a missing filename becomes "". ordered_json keeps the
// keys in the order listed.
nlohmann::ordered_json to_json(const ListedAsset& a) {
  auto opt = [](const auto& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
  };
  const LibraryRow& r = a.row;
  return nlohmann::ordered_json{{"asset_id", r.id},
                                {"filename", r.filename.value_or("")},
                                {"capture_at", opt(r.capture_at)},
                                {"rating", r.rating},
                                {"width", opt(r.width)},
                                {"height", opt(r.height)},
                                {"thumb_path", opt(r.thumb_path)},
                                {"preview_path", opt(r.preview_path)},
                                {"online", a.online},
                                {"volumes", a.volumes},
                                {"people", opt(r.people)},
                                {"keywords", opt(r.keywords)}};
}

}  // namespace tessary::catalog

namespace tessary::ipc {

// Reads each field by its JSON name. The search text is not trimmed here; list_assets trims it.
catalog::CatalogFilter Decoder<catalog::CatalogFilter>::decode(const Json& v) {
  catalog::CatalogFilter f;
  RecordReader r(v, "CatalogFilter", 6);
  r.field("text", f.text);
  r.field("volume_id", f.volume_id);
  r.field("folder_volume_id", f.folder_volume_id);
  r.field("folder", f.folder);
  r.field("limit", f.limit);
  r.field("offset", f.offset);
  r.finish();
  return f;
}

}  // namespace tessary::ipc
