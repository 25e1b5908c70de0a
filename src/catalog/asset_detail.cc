/*
 * Loads one catalog asset row and joins each of its file instances to the caller's drive list for
 * the label, online state and full path. It then attaches the preview derivative and turns the
 * result into JSON for the UI. read_asset_detail builds the structure, and asset_json and to_json
 * only format it. ordered_json keeps keys in insertion order, so the JSON keys always come out in
 * the listed order.
 */
#include "catalog/asset_detail.h"

#include <SQLiteCpp/Statement.h>

#include "core/error.h"
#include "db/columns.h"
#include "db/no_rows.h"

namespace tessary::catalog {
namespace {

// Maps an empty optional to JSON null and a set one to its value, so an absent column still
// appears as a key holding null.
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

}  // namespace

AssetRow read_asset(SQLite::Database& conn, std::int64_t asset_id) {
  SQLite::Statement q(conn,
                      "SELECT id, content_hash, capture_at, width, height, rating, color_label, "
                      "keywords, people, created_at, updated_at FROM cat_assets WHERE id = ?1");
  q.bind(1, asset_id);
  // An unknown id throws here before the instance or preview queries run, so no partial detail is
  // ever returned.
  if (!q.executeStep()) throw Error(std::string(db::kNoRows));
  AssetRow a;
  a.id = db::column_i64(q, 0);
  a.content_hash = db::column_text(q, 1);
  // Indexes follow the SELECT list; capture_at, width, height, color_label, keywords and people
  // use the optional readers because they may be NULL.
  a.capture_at = db::column_opt_i64(q, 2);
  a.width = db::column_opt_i64(q, 3);
  a.height = db::column_opt_i64(q, 4);
  a.rating = db::column_i64(q, 5);
  a.color_label = db::column_opt_text(q, 6);
  a.keywords = db::column_opt_text(q, 7);
  a.people = db::column_opt_text(q, 8);
  a.created_at = db::column_text(q, 9);
  a.updated_at = db::column_text(q, 10);
  return a;
}

std::string instance_absolute_path(const std::string& mount_path, const std::string& rel_path) {
  // Strips every trailing slash, so "/Volumes/X/" and "/Volumes/X" both give "/Volumes/X/a.jpg"; a
  // mount path of "/" becomes empty and yields "/a.jpg".
  std::string base = mount_path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + rel_path;
}

AssetDetail read_asset_detail(SQLite::Database& conn, const std::vector<VolumeRow>& drives,
                              std::int64_t asset_id) {
  AssetDetail d;
  d.asset = read_asset(conn, asset_id);
  for (auto& row : read_asset_instances(conn, asset_id)) {
    InstanceDetail i;
    // Linear search per instance; an instance whose volume_id matches no drive keeps the defaults:
    // empty label, offline, no path.
    for (const auto& v : drives) {
      if (v.id != row.volume_id) continue;
      i.volume_label = v.label;
      i.volume_online = v.is_online;
      // An online drive without a mount path still gets its label and online flag; only the
      // absolute path stays empty.
      if (v.is_online && v.mount_path) {
        i.absolute_path = instance_absolute_path(*v.mount_path, row.rel_path);
      }
      break;
    }
    // The row is moved only after the drive loop has read its volume_id and rel_path.
    i.row = std::move(row);
    d.instances.push_back(std::move(i));
  }
  d.preview_path = derivative_path_for_asset(conn, asset_id, "preview");
  return d;
}

nlohmann::ordered_json asset_json(const AssetRow& a) {
  return nlohmann::ordered_json{{"id", a.id},
                                {"content_hash", a.content_hash},
                                {"capture_at", opt(a.capture_at)},
                                {"width", opt(a.width)},
                                {"height", opt(a.height)},
                                {"rating", a.rating},
                                {"color_label", opt(a.color_label)},
                                {"keywords", opt(a.keywords)},
                                {"people", opt(a.people)},
                                {"created_at", a.created_at},
                                {"updated_at", a.updated_at}};
}

nlohmann::ordered_json to_json(const AssetDetail& d) {
  nlohmann::ordered_json instances = nlohmann::ordered_json::array();
  for (const auto& i : d.instances) {
    // Only id, role, filename and bytes of the instance row reach the JSON; the volume id and
    // relative path are replaced by the label, online flag and absolute path.
    instances.push_back(nlohmann::ordered_json{{"id", i.row.id},
                                               {"role", i.row.role},
                                               {"filename", i.row.filename},
                                               {"bytes", i.row.bytes},
                                               {"volume_label", i.volume_label},
                                               {"volume_online", i.volume_online},
                                               {"absolute_path", opt(i.absolute_path)}});
  }
  return nlohmann::ordered_json{{"asset", asset_json(d.asset)},
                                {"instances", instances},
                                {"preview_path", opt(d.preview_path)}};
}

}  // namespace tessary::catalog
