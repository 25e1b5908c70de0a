/*
 * Stores, reads and deletes per-path crop rows in photo_crops, converts them to and from JSON, and
 * decides whether a crop changes anything. Every read shares one SELECT column list, so
 * read_crop's column indexes follow kSelect. get_crops splits long path lists into batches of IN
 * placeholders. crop_for_path wraps get_crop so that a delivery never fails on a crop read.
 */
#include "jobs/crops.h"

#include <sqlite3.h>

#include <cmath>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include "core/error.h"
#include "core/log.h"
#include "db/columns.h"
#include "db/pool.h"
#include "ipc/json_number.h"

namespace tessary::jobs {
namespace {

constexpr std::string_view kSelect =
    "SELECT file_path, crop_x, crop_y, crop_w, crop_h, rotation_deg FROM photo_crops";

const std::shared_ptr<spdlog::logger>& logger() {
  // Created on the first call and kept for the rest of the process, so every warning reuses one
  // logger.
  static const auto l = log::target("tessary_desktop_lib::commands::crops");
  return l;
}

// A REAL column read as a double (an INTEGER value converted), narrowed to the float the
// value was stored from.
float column_float(const SQLite::Statement& q, int index) {
  const SQLite::Column col = q.getColumn(index);
  switch (col.getType()) {
    case SQLITE_FLOAT:
      // Narrowing the double that set_crop stored from a float gives that float back exactly.
      return static_cast<float>(col.getDouble());
    case SQLITE_INTEGER:
      return static_cast<float>(col.getInt64());
    default:
      db::throw_invalid_column(col.getType(), index, col.getName());
  }
}

PhotoCrop read_crop(const SQLite::Statement& q) {
  PhotoCrop c;
  c.file_path = db::column_text(q, 0);
  c.crop_x = column_float(q, 1);
  c.crop_y = column_float(q, 2);
  c.crop_w = column_float(q, 3);
  c.crop_h = column_float(q, 4);
  c.rotation_deg = column_float(q, 5);
  return c;
}

// Example: n = 3 gives "?,?,?". get_crops never asks for n = 0, because its loop does not run on
// an empty list.
std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '?';
  }
  return out;
}

}  // namespace

void set_crop(SQLite::Database& conn, const std::string& path, const CropInput& in) {
  SQLite::Statement q(
      conn,
      "INSERT INTO photo_crops (file_path, crop_x, crop_y, crop_w, crop_h, "
      "rotation_deg, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, CURRENT_TIMESTAMP) "
      "ON CONFLICT(file_path) DO UPDATE SET crop_x = excluded.crop_x, "
      "crop_y = excluded.crop_y, crop_w = excluded.crop_w, "
      "crop_h = excluded.crop_h, rotation_deg = excluded.rotation_deg, "
      "updated_at = CURRENT_TIMESTAMP");
  q.bind(1, path);
  q.bind(2, static_cast<double>(in.crop_x));
  q.bind(3, static_cast<double>(in.crop_y));
  q.bind(4, static_cast<double>(in.crop_w));
  q.bind(5, static_cast<double>(in.crop_h));
  q.bind(6, static_cast<double>(in.rotation_deg));
  q.exec();
}

std::optional<PhotoCrop> get_crop(SQLite::Database& conn, const std::string& path) {
  SQLite::Statement q(conn, fmt::format("{} WHERE file_path = ?1", kSelect));
  q.bind(1, path);
  if (!q.executeStep()) return std::nullopt;
  return read_crop(q);
}

std::unordered_map<std::string, PhotoCrop> get_crops(SQLite::Database& conn,
                                                     const std::vector<std::string>& paths) {
  std::unordered_map<std::string, PhotoCrop> out;
  for (std::size_t start = 0; start < paths.size(); start += kCropBatchSize) {
    const std::size_t n = std::min(kCropBatchSize, paths.size() - start);
    // Example: 1200 paths run three statements of 500, 500 and 200 placeholders; the short last
    // batch needs its own placeholder count.
    SQLite::Statement q(conn, fmt::format("{} WHERE file_path IN ({})", kSelect, placeholders(n)));
    // Parameters are numbered from 1, so path start + i binds to parameter i + 1.
    for (std::size_t i = 0; i < n; ++i) q.bind(static_cast<int>(i + 1), paths[start + i]);
    while (q.executeStep()) {
      PhotoCrop c = read_crop(q);
      std::string key = c.file_path;
      // A path listed in two batches yields its row in each; insert_or_assign keeps one entry per
      // path.
      out.insert_or_assign(std::move(key), std::move(c));
    }
  }
  return out;
}

void clear_crop(SQLite::Database& conn, const std::string& path) {
  SQLite::Statement q(conn, "DELETE FROM photo_crops WHERE file_path = ?1");
  q.bind(1, path);
  q.exec();
}

std::optional<PhotoCrop> crop_for_path(db::DbPool& pool, const std::string& path) {
  try {
    // Taking the writer sits inside the try, so failing to obtain it also counts as no crop.
    auto w = pool.writer();
    return get_crop(*w, path);
  } catch (const std::exception& e) {
    logger()->warn("reading the crop of {} failed, delivering it uncropped: {}", path,
                   full_message(e));
    return std::nullopt;
  }
}

bool crop_is_identity(const PhotoCrop& crop) {
  // The 0.01-degree limit matches the angle below which apply_crop skips straightening.
  return std::fabs(crop.rotation_deg) < 0.01f && std::fabs(crop.crop_x) < 0.001f &&
         std::fabs(crop.crop_y) < 0.001f && std::fabs(crop.crop_w - 1.0f) < 0.001f &&
         std::fabs(crop.crop_h - 1.0f) < 0.001f;
}

ipc::Json to_json(const PhotoCrop& crop) {
  ipc::Json j = ipc::Json::object();
  j["file_path"] = crop.file_path;
  j["crop_x"] = ipc::json_number(crop.crop_x);
  j["crop_y"] = ipc::json_number(crop.crop_y);
  j["crop_w"] = ipc::json_number(crop.crop_w);
  j["crop_h"] = ipc::json_number(crop.crop_h);
  j["rotation_deg"] = ipc::json_number(crop.rotation_deg);
  return j;
}

}  // namespace tessary::jobs

namespace tessary::ipc {

jobs::CropInput Decoder<jobs::CropInput>::decode(const Json& v) {
  jobs::CropInput o;
  RecordReader r(v, "CropInput", 5);
  r.field("crop_x", o.crop_x);
  r.field("crop_y", o.crop_y);
  r.field("crop_w", o.crop_w);
  r.field("crop_h", o.crop_h);
  r.field("rotation_deg", o.rotation_deg);
  r.finish();
  return o;
}

}  // namespace tessary::ipc
