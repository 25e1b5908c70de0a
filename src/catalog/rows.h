// Row access to the offline catalog's tables: cat_volumes (drives), cat_assets (photo
// contents), cat_file_instances (the files carrying them) and cat_derivatives (thumbnail
// and preview files). Each operation runs one statement on the connection the caller
// holds (the writer for writes), takes no lock of its own and returns the database error
// unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

namespace tessary::catalog {

class VolumeIdentities;

struct VolumeRow {
  std::int64_t id = 0;
  std::string volume_uuid;
  std::string label;
  std::optional<std::string> mount_path;
  std::optional<std::int64_t> total_bytes;
  std::optional<std::string> last_seen_at;
  std::string created_at;
  bool is_online = false;  // computed on every read, never stored
};

struct AssetRow {
  std::int64_t id = 0;
  std::string content_hash;
  std::optional<std::int64_t> capture_at, width, height;
  std::int64_t rating = 0;
  std::optional<std::string> color_label, keywords, people;
  std::string created_at, updated_at;
};

struct InstanceRow {
  std::int64_t id = 0;
  std::int64_t asset_id = 0;
  std::int64_t volume_id = 0;
  std::string rel_path;
  std::string filename;
  std::int64_t bytes = 0;
  std::string role;
  std::optional<std::string> verified_at;
};

// The drive as the UI receives it: the columns in order, then `is_online`.
nlohmann::ordered_json volume_json(const VolumeRow& r);

// Every drive in label order, each with its online flag from `identities`.
std::vector<VolumeRow> read_catalog_volume_rows(SQLite::Database& conn,
                                                VolumeIdentities& identities);

// The same in two steps, so a caller can release the connection before the online test
// (which may ask the system about a mount).
std::vector<VolumeRow> read_volume_rows(SQLite::Database& conn);
void mark_online(std::vector<VolumeRow>& rows, VolumeIdentities& identities);

// The files of an asset ordered by role text ("jpeg", "original", "raw").
std::vector<InstanceRow> read_asset_instances(SQLite::Database& conn, std::int64_t asset_id);

std::optional<AssetRow> find_asset_by_hash(SQLite::Database& conn, const std::string& hash);

// The new asset's id; width and height start NULL. An existing hash fails.
std::int64_t insert_asset(SQLite::Database& conn, const std::string& hash,
                          std::optional<std::int64_t> capture_at);

// Inserts the file, or updates the row of the same drive and path (keeping its id and
// filename, setting verified_at). True when a row changed.
bool upsert_file_instance(SQLite::Database& conn, std::int64_t asset_id, std::int64_t volume_id,
                          const std::string& rel_path, const std::string& filename,
                          std::int64_t bytes, const std::string& role);

void upsert_derivative(SQLite::Database& conn, std::int64_t asset_id, const std::string& kind,
                       const std::string& file_path, std::int64_t bytes, std::uint32_t gen_dim,
                       std::uint8_t gen_quality);

std::optional<std::string> derivative_path_for_asset(SQLite::Database& conn,
                                                     std::int64_t asset_id,
                                                     const std::string& kind);

}  // namespace tessary::catalog
