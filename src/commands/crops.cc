/*
 * Crop commands keyed by a photo's file path: set, get, get many, and clear. Each handler decodes
 * its arguments first, then takes the writer connection and makes one jobs call. A missing crop
 * comes back as JSON null; the batch form returns an object keyed by path.
 */
#include "commands/crops.h"

#include <string>
#include <vector>

#include "db/pool.h"
#include "jobs/crops.h"

namespace tessary {
namespace {

ipc::Json crops_set(const Call& c) {
  db::DbPool& pool = c.db();
  const auto path = c.args.get<std::string>("filePath");
  const auto crop = c.args.get<jobs::CropInput>("crop");
  auto w = pool.writer();
  jobs::set_crop(*w, path, crop);
  return nullptr;
}

ipc::Json crops_get(const Call& c) {
  db::DbPool& pool = c.db();
  const auto path = c.args.get<std::string>("filePath");
  auto w = pool.writer();
  const auto crop = jobs::get_crop(*w, path);
  // No stored crop for the path gives JSON null rather than an error.
  return crop ? jobs::to_json(*crop) : ipc::Json(nullptr);
}

ipc::Json crops_get_batch(const Call& c) {
  const auto paths = c.args.get<std::vector<std::string>>("filePaths");
  ipc::Json out = ipc::Json::object();
  // An empty path list returns an empty object without touching the pool, so no connection is
  // taken.
  if (paths.empty()) return out;
  db::DbPool& pool = c.db();
  auto w = pool.writer();
  // Each pair get_crops returns becomes one key of the object; assigning by path means a repeated
  // path keeps only the last crop written for it.
  for (const auto& [path, crop] : jobs::get_crops(*w, paths)) out[path] = jobs::to_json(crop);
  return out;
}

ipc::Json crops_clear(const Call& c) {
  db::DbPool& pool = c.db();
  const auto path = c.args.get<std::string>("filePath");
  auto w = pool.writer();
  jobs::clear_crop(*w, path);
  return nullptr;
}

}  // namespace

void register_crops_commands(CommandTable& table) {
  table.add("crops_set", crops_set);
  table.add("crops_get", crops_get);
  table.add("crops_get_batch", crops_get_batch);
  table.add("crops_clear", crops_clear);
}

}  // namespace tessary
