// One asset with all its copies: for each file, its drive's label, whether the drive is
// plugged in, and where the file is now; plus the asset's preview file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "catalog/rows.h"

namespace tessary::catalog {

struct InstanceDetail {
  InstanceRow row;
  std::string volume_label;  // "" when the drive row is gone
  bool volume_online = false;
  std::optional<std::string> absolute_path;  // only while the drive is online
};

struct AssetDetail {
  AssetRow asset;
  std::vector<InstanceDetail> instances;  // by role text: "jpeg", "original", "raw"
  std::optional<std::string> preview_path;
};

// The asset row by id; throws tessary::Error "Query returned no rows" for an unknown id.
AssetRow read_asset(SQLite::Database& conn, std::int64_t asset_id);

// Mount path without its trailing '/', then '/', then the relative path ("/" + rel on the
// start-up disk).
std::string instance_absolute_path(const std::string& mount_path, const std::string& rel_path);

// `drives` are the catalogue's drives with their online flags.
AssetDetail read_asset_detail(SQLite::Database& conn, const std::vector<VolumeRow>& drives,
                              std::int64_t asset_id);

nlohmann::ordered_json asset_json(const AssetRow& a);
nlohmann::ordered_json to_json(const AssetDetail& d);

}  // namespace tessary::catalog
