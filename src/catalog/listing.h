// The catalog's asset listing: one page of assets, newest capture first, optionally
// narrowed by a search text (file names, people, keywords), a drive, and a folder of a
// drive. Each row carries what a grid cell needs, including whether a copy is reachable
// now and the labels of the drives holding copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "catalog/rows.h"
#include "ipc/decode.h"

namespace tessary::catalog {

struct CatalogFilter {
  std::optional<std::string> text;  // trimmed; empty means no search
  std::optional<std::int64_t> volume_id;
  std::optional<std::int64_t> folder_volume_id;  // the folder filter needs both of these
  std::optional<std::string> folder;             // "" is the drive's root
  std::int64_t limit = 0;                        // below 1 counts as 1
  std::int64_t offset = 0;                       // below 0 counts as 0
};

// A row of the listing query, columns by position.
struct LibraryRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> capture_at;
  std::int64_t rating = 0;
  std::optional<std::int64_t> width, height;
  std::optional<std::string> people, keywords, filename, thumb_path, preview_path;
};

struct ListedAsset {
  LibraryRow row;
  bool online = false;
  std::vector<std::string> volumes;  // labels, sorted, each once
};

// One page. `drives` are the catalogue's drives with their online flags.
std::vector<ListedAsset> list_assets(SQLite::Database& conn, const std::vector<VolumeRow>& drives,
                                     const CatalogFilter& filter);

nlohmann::ordered_json to_json(const ListedAsset& a);

}  // namespace tessary::catalog

namespace tessary::ipc {
template <>
struct Decoder<catalog::CatalogFilter> {
  static catalog::CatalogFilter decode(const Json& v);
};
}  // namespace tessary::ipc
