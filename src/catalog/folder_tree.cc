/*
 * Reads the catalog's totals and its folder tree from the catalog tables, and turns each result
 * into ordered JSON. Folders are not stored anywhere: each query derives them from the
 * '/'-separated cat_file_instances.rel_path. It groups files by the component at the wanted depth,
 * counting distinct assets and summing bytes. read_subfolders narrows the query to one parent with
 * the byte-range condition from folder_scope, whose two parameters follow the two numbered ones
 * its own text uses.
 */
#include "catalog/folder_tree.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "catalog/folder_scope.h"
#include "db/columns.h"

namespace tessary::catalog {

using db::column_i64;
using db::column_text;

CatalogStats read_catalog_stats(SQLite::Database& conn) {
  // Each query is a single aggregate with no GROUP BY, so it yields exactly one row and the first
  // step reads it without a check.
  auto one = [&](const char* sql) {
    SQLite::Statement q(conn, sql);
    q.executeStep();
    return column_i64(q, 0);
  };
  CatalogStats s;
  s.asset_count = one("SELECT COUNT(*) FROM cat_assets");
  s.instance_count = one("SELECT COUNT(*) FROM cat_file_instances");
  s.volume_count = one("SELECT COUNT(*) FROM cat_volumes");
  // COALESCE turns the NULL that SUM gives on an empty table into 0.
  s.derivative_bytes = one("SELECT COALESCE(SUM(bytes), 0) FROM cat_derivatives");
  return s;
}

std::vector<FolderSummaryRow> read_top_folders(SQLite::Database& conn) {
  // The folder is the text before the first '/': "2023/trip/a.jpg" gives "2023", and a path with
  // no '/' gives "" for files in the root. COUNT(DISTINCT asset_id) counts an asset once per
  // folder, even when several of its files lie there.
  SQLite::Statement q(conn,
                      "SELECT i.volume_id, CASE WHEN instr(i.rel_path, '/') > 0 THEN "
                      "substr(i.rel_path, 1, instr(i.rel_path, '/') - 1) ELSE '' END AS folder, "
                      "COUNT(DISTINCT i.asset_id) AS assets, COALESCE(SUM(i.bytes), 0) AS bytes "
                      "FROM cat_file_instances i GROUP BY i.volume_id, folder "
                      "ORDER BY i.volume_id, folder");
  std::vector<FolderSummaryRow> out;
  while (q.executeStep()) {
    out.push_back(
        FolderSummaryRow{column_i64(q, 0), column_text(q, 1), column_i64(q, 2), column_i64(q, 3)});
  }
  return out;
}

std::vector<SubfolderRow> read_subfolders(SQLite::Database& conn, std::int64_t volume_id,
                                          const std::string& parent) {
  // ?2 is where the part below `parent` starts, in characters as substr() counts them.
  const std::int64_t start =
      parent.empty() ? 1 : static_cast<std::int64_t>(utf8_length(parent)) + 2;
  // name is the part below the parent up to its next '/'. has_children is 1 when a further '/'
  // follows, as in "trip/day1/a.jpg". The WHERE clause drops files lying directly in the parent,
  // which belong to no subfolder.
  std::string sql =
      "SELECT substr(substr(i.rel_path, ?2), 1, instr(substr(i.rel_path, ?2), '/') - 1) AS "
      "name, COUNT(DISTINCT i.asset_id) AS assets, COALESCE(SUM(i.bytes), 0) AS bytes, "
      "MAX(CASE WHEN instr(substr(substr(i.rel_path, ?2), instr(substr(i.rel_path, ?2), '/') "
      "+ 1), '/') > 0 THEN 1 ELSE 0 END) AS has_children FROM cat_file_instances i "
      "WHERE i.volume_id = ?1 AND instr(substr(i.rel_path, ?2), '/') > 0";
  // The range condition keeps only files under the parent and takes parameters 3 and 4, which are
  // bound below in the same order.
  if (!parent.empty()) sql += " AND " + folder_prefix_condition("i", 3);
  sql += " GROUP BY name ORDER BY name COLLATE NOCASE";

  SQLite::Statement q(conn, sql);
  q.bind(1, volume_id);
  q.bind(2, start);
  if (!parent.empty()) {
    const PrefixRange range = folder_prefix_range(parent);
    q.bind(3, range.lower);
    q.bind(4, range.upper);
  }
  std::vector<SubfolderRow> out;
  while (q.executeStep()) {
    SubfolderRow r;
    r.name = column_text(q, 0);
    r.assets = column_i64(q, 1);
    r.bytes = column_i64(q, 2);
    r.has_children = column_i64(q, 3) > 0;
    r.volume_id = volume_id;
    // path is the full folder path relative to the root, the same form read_subfolders takes as
    // `parent`.
    r.path = parent.empty() ? r.name : fmt::format("{}/{}", parent, r.name);
    out.push_back(std::move(r));
  }
  return out;
}

nlohmann::ordered_json to_json(const CatalogStats& s) {
  return nlohmann::ordered_json{{"asset_count", s.asset_count},
                                {"instance_count", s.instance_count},
                                {"volume_count", s.volume_count},
                                {"derivative_bytes", s.derivative_bytes}};
}

nlohmann::ordered_json to_json(const FolderSummaryRow& r) {
  return nlohmann::ordered_json{{"volume_id", r.volume_id},
                                {"folder", r.folder},
                                {"asset_count", r.assets},
                                {"bytes", r.bytes}};
}

nlohmann::ordered_json to_json(const SubfolderRow& r) {
  return nlohmann::ordered_json{{"volume_id", r.volume_id}, {"path", r.path},
                                {"name", r.name},           {"asset_count", r.assets},
                                {"bytes", r.bytes},         {"has_children", r.has_children}};
}

}  // namespace tessary::catalog
