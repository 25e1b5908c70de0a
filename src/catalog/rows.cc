/*
 * Reads and writes catalog rows with one prepared statement per call on the caller's connection.
 * Drive rows are read first and marked online in a separate step, so callers can drop the
 * connection between the two. Assets are found by content hash and inserted with NULL dimensions.
 * File instances and derivatives are upserted on their unique keys, so a rescan of the same path
 * or a regenerated thumbnail replaces its row instead of failing.
 */
#include "catalog/rows.h"

#include <SQLiteCpp/Statement.h>

#include "catalog/volume_identities.h"
#include "db/columns.h"

namespace tessary::catalog {

using db::column_i64;
using db::column_opt_i64;
using db::column_opt_text;
using db::column_text;

nlohmann::ordered_json volume_json(const VolumeRow& r) {
  // Turns an empty optional into JSON null rather than leaving the key out, so every drive object
  // carries the same keys in the same order.
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  return nlohmann::ordered_json{{"id", r.id},
                                {"volume_uuid", r.volume_uuid},
                                {"label", r.label},
                                {"mount_path", opt(r.mount_path)},
                                {"total_bytes", opt(r.total_bytes)},
                                {"last_seen_at", opt(r.last_seen_at)},
                                {"created_at", r.created_at},
                                {"is_online", r.is_online}};
}

// Leaves is_online at its default false; mark_online must run afterwards for the flag to mean
// anything. A catalog with no drives yields an empty vector.
std::vector<VolumeRow> read_volume_rows(SQLite::Database& conn) {
  SQLite::Statement q(conn,
                      "SELECT id, volume_uuid, label, mount_path, total_bytes, last_seen_at, "
                      "created_at FROM cat_volumes ORDER BY label");
  std::vector<VolumeRow> out;
  while (q.executeStep()) {
    VolumeRow r;
    r.id = column_i64(q, 0);
    r.volume_uuid = column_text(q, 1);
    r.label = column_text(q, 2);
    r.mount_path = column_opt_text(q, 3);
    r.total_bytes = column_opt_i64(q, 4);
    r.last_seen_at = column_opt_text(q, 5);
    r.created_at = column_text(q, 6);
    out.push_back(std::move(r));
  }
  return out;
}

void mark_online(std::vector<VolumeRow>& rows, VolumeIdentities& identities) {
  // Asks identities once per row with the stored mount path and uuid; a drive without a mount path
  // is still passed on, as an empty optional.
  for (auto& r : rows) r.is_online = identities.is_online(r.mount_path, r.volume_uuid);
}

std::vector<VolumeRow> read_catalog_volume_rows(SQLite::Database& conn,
                                                VolumeIdentities& identities) {
  // The connection stays held through the online test; the two-step form lets a caller release it
  // earlier.
  auto rows = read_volume_rows(conn);
  mark_online(rows, identities);
  return rows;
}

std::vector<InstanceRow> read_asset_instances(SQLite::Database& conn, std::int64_t asset_id) {
  SQLite::Statement q(conn,
                      "SELECT id, asset_id, volume_id, rel_path, filename, bytes, role, "
                      "verified_at FROM cat_file_instances WHERE asset_id = ?1 ORDER BY role");
  q.bind(1, static_cast<std::int64_t>(asset_id));
  std::vector<InstanceRow> out;
  while (q.executeStep()) {
    out.push_back(InstanceRow{column_i64(q, 0), column_i64(q, 1), column_i64(q, 2),
                              column_text(q, 3), column_text(q, 4), column_i64(q, 5),
                              column_text(q, 6), column_opt_text(q, 7)});
  }
  return out;
}

std::optional<AssetRow> find_asset_by_hash(SQLite::Database& conn, const std::string& hash) {
  SQLite::Statement q(conn,
                      "SELECT id, content_hash, capture_at, width, height, rating, color_label, "
                      "keywords, people, created_at, updated_at FROM cat_assets "
                      "WHERE content_hash = ?1");
  q.bind(1, hash);
  // Only the first matching row is read; no match gives nullopt rather than an error.
  if (!q.executeStep()) return std::nullopt;
  AssetRow a;
  a.id = column_i64(q, 0);
  a.content_hash = column_text(q, 1);
  a.capture_at = column_opt_i64(q, 2);
  a.width = column_opt_i64(q, 3);
  a.height = column_opt_i64(q, 4);
  a.rating = column_i64(q, 5);
  a.color_label = column_opt_text(q, 6);
  a.keywords = column_opt_text(q, 7);
  a.people = column_opt_text(q, 8);
  a.created_at = column_text(q, 9);
  a.updated_at = column_text(q, 10);
  return a;
}

std::int64_t insert_asset(SQLite::Database& conn, const std::string& hash,
                          std::optional<std::int64_t> capture_at) {
  SQLite::Statement q(conn,
                      "INSERT INTO cat_assets (content_hash, capture_at, width, height) "
                      "VALUES (?1, ?2, ?3, ?4)");
  q.bind(1, hash);
  db::bind_opt(q, 2, capture_at);
  // bind with no value binds NULL, so width and height start unset.
  q.bind(3);
  q.bind(4);
  q.exec();
  // The rowid of the last insert on this connection, which is this row's id because the insert
  // just succeeded on it.
  return conn.getLastInsertRowid();
}

bool upsert_file_instance(SQLite::Database& conn, std::int64_t asset_id, std::int64_t volume_id,
                          const std::string& rel_path, const std::string& filename,
                          std::int64_t bytes, const std::string& role) {
  SQLite::Statement q(conn,
                      "INSERT INTO cat_file_instances (asset_id, volume_id, rel_path, filename, "
                      "bytes, role) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                      "ON CONFLICT(volume_id, rel_path) DO UPDATE SET asset_id = "
                      "excluded.asset_id, bytes = excluded.bytes, role = excluded.role, "
                      "verified_at = CURRENT_TIMESTAMP");
  q.bind(1, static_cast<std::int64_t>(asset_id));
  q.bind(2, static_cast<std::int64_t>(volume_id));
  q.bind(3, rel_path);
  q.bind(4, filename);
  q.bind(5, static_cast<std::int64_t>(bytes));
  q.bind(6, role);
  // exec returns the count of changed rows, so true means the insert or the conflict update
  // touched a row.
  return q.exec() > 0;
}

void upsert_derivative(SQLite::Database& conn, std::int64_t asset_id, const std::string& kind,
                       const std::string& file_path, std::int64_t bytes, std::uint32_t gen_dim,
                       std::uint8_t gen_quality) {
  // One derivative per asset and kind: a second call for the same pair overwrites path, size and
  // generation settings in place, keeping the row's id.
  SQLite::Statement q(conn,
                      "INSERT INTO cat_derivatives (asset_id, kind, file_path, bytes, gen_dim, "
                      "gen_quality) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                      "ON CONFLICT(asset_id, kind) DO UPDATE SET file_path = excluded.file_path, "
                      "bytes = excluded.bytes, gen_dim = excluded.gen_dim, gen_quality = "
                      "excluded.gen_quality");
  q.bind(1, static_cast<std::int64_t>(asset_id));
  q.bind(2, kind);
  q.bind(3, file_path);
  q.bind(4, static_cast<std::int64_t>(bytes));
  // Both settings are widened before binding: int64 holds every uint32 dimension, and int holds
  // the 8-bit quality.
  q.bind(5, static_cast<std::int64_t>(gen_dim));
  q.bind(6, static_cast<int>(gen_quality));
  q.exec();
}

std::optional<std::string> derivative_path_for_asset(SQLite::Database& conn,
                                                     std::int64_t asset_id,
                                                     const std::string& kind) {
  SQLite::Statement q(conn,
                      "SELECT file_path FROM cat_derivatives WHERE asset_id = ?1 AND kind = ?2");
  q.bind(1, static_cast<std::int64_t>(asset_id));
  q.bind(2, kind);
  // No row for this asset and kind gives nullopt.
  if (!q.executeStep()) return std::nullopt;
  return column_text(q, 0);
}

}  // namespace tessary::catalog
