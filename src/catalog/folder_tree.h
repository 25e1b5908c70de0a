// The catalog's totals and its folder tree: top-level folders of every drive and the
// direct subfolders of one folder, each with the number of distinct assets and the bytes
// of the files anywhere below it. Folder paths are relative to the drive's root, with '/'
// between components and no leading or trailing '/'.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

namespace tessary::catalog {

struct CatalogStats {
  std::int64_t asset_count = 0;
  std::int64_t instance_count = 0;
  std::int64_t volume_count = 0;
  std::int64_t derivative_bytes = 0;
};

struct FolderSummaryRow {
  std::int64_t volume_id = 0;
  std::string folder;  // first component; "" for files directly in the root
  std::int64_t assets = 0;
  std::int64_t bytes = 0;
};

struct SubfolderRow {
  std::string name;
  std::int64_t assets = 0;
  std::int64_t bytes = 0;
  bool has_children = false;
  std::int64_t volume_id = 0;
  std::string path;
};

CatalogStats read_catalog_stats(SQLite::Database& conn);

// Per drive and top-level folder, in drive id then folder order.
std::vector<FolderSummaryRow> read_top_folders(SQLite::Database& conn);

// The direct subfolders of `parent` ("" for the root) on one drive, by name without
// regard to ASCII case. Only files at least one folder below `parent` count.
std::vector<SubfolderRow> read_subfolders(SQLite::Database& conn, std::int64_t volume_id,
                                          const std::string& parent);

nlohmann::ordered_json to_json(const CatalogStats& s);
nlohmann::ordered_json to_json(const FolderSummaryRow& r);
nlohmann::ordered_json to_json(const SubfolderRow& r);

}  // namespace tessary::catalog
