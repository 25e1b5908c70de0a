/*
 * Serves the read-only catalog commands, each running its queries through pool.read. The listing
 * and detail commands first build the drive list with its online flags, then pass it to the query
 * that needs it. Stats and the folder tree read without touching drive identity.
 */
#include "commands/catalog_listing.h"

#include <string>

#include "catalog/asset_detail.h"
#include "catalog/folder_tree.h"
#include "catalog/listing.h"
#include "catalog/rows.h"
#include "commands/catalog.h"
#include "db/pool.h"

namespace tessary {
namespace {

// The drives with their online flags. The online test may ask the system about a mount,
// so it runs after the reader is given back.
std::vector<catalog::VolumeRow> drives_now(db::DbPool& pool, catalog::VolumeIdentities& ids) {
  // Rows are read under the reader, and the flags are set after it is returned.
  auto rows = pool.read([](SQLite::Database& conn) { return catalog::read_volume_rows(conn); });
  catalog::mark_online(rows, ids);
  return rows;
}

ipc::Json catalog_list(const Call& c) {
  db::DbPool& pool = c.db();
  catalog::VolumeIdentities& ids = volume_identities(c);
  // The filter is decoded before any database work, so a malformed filter touches nothing.
  const auto filter = c.args.get<catalog::CatalogFilter>("filter");
  // drives is a snapshot: a drive that mounts or unmounts before the page is read keeps the flag
  // it had here.
  const auto drives = drives_now(pool, ids);
  const auto page =
      pool.read([&](SQLite::Database& conn) { return catalog::list_assets(conn, drives, filter); });
  ipc::Json out = ipc::Json::array();
  for (const auto& a : page) out.push_back(catalog::to_json(a));
  return out;
}

ipc::Json catalog_asset_detail(const Call& c) {
  db::DbPool& pool = c.db();
  catalog::VolumeIdentities& ids = volume_identities(c);
  const auto asset_id = c.args.get<std::int64_t>("assetId");
  // The asset first, so an unknown id is refused before any drive is looked at.
  pool.read([&](SQLite::Database& conn) { return catalog::read_asset(conn, asset_id); });
  // Three separate reads follow: the existence check, the drive snapshot, then the detail. The
  // reader is given back between each of them.
  const auto drives = drives_now(pool, ids);
  return catalog::to_json(pool.read(
      [&](SQLite::Database& conn) { return catalog::read_asset_detail(conn, drives, asset_id); }));
}

ipc::Json catalog_stats(const Call& c) {
  db::DbPool& pool = c.db();
  // Totals need no drive state, so no identity lookup happens here.
  return catalog::to_json(
      pool.read([](SQLite::Database& conn) { return catalog::read_catalog_stats(conn); }));
}

ipc::Json catalog_folders(const Call& c) {
  db::DbPool& pool = c.db();
  const auto rows =
      pool.read([](SQLite::Database& conn) { return catalog::read_top_folders(conn); });
  ipc::Json out = ipc::Json::array();
  for (const auto& r : rows) out.push_back(catalog::to_json(r));
  return out;
}

ipc::Json catalog_subfolders(const Call& c) {
  db::DbPool& pool = c.db();
  const auto volume_id = c.args.get<std::int64_t>("volumeId");
  const auto parent = c.args.get<std::string>("parent");
  const auto rows = pool.read(
      [&](SQLite::Database& conn) { return catalog::read_subfolders(conn, volume_id, parent); });
  ipc::Json out = ipc::Json::array();
  for (const auto& r : rows) out.push_back(catalog::to_json(r));
  return out;
}

}  // namespace

void register_catalog_listing_commands(CommandTable& table) {
  table.add("catalog_list", catalog_list);
  table.add("catalog_asset_detail", catalog_asset_detail);
  table.add("catalog_stats", catalog_stats);
  table.add("catalog_folders", catalog_folders);
  table.add("catalog_subfolders", catalog_subfolders);
}

}  // namespace tessary
