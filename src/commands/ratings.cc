/*
 * Keeps photo ratings and colour labels in the database and mirrors them into XMP through
 * ExifTool. The set commands store first and release the writer, then write XMP on the blocking
 * pool, skipping that copy with a warning when no ExifTool is found; the import reads XMP first,
 * stores it, and answers with ratings reread from the database.
 */
#include "commands/ratings.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/blocking_task.h"
#include "core/log.h"
#include "db/pool.h"
#include "exif/exiftool.h"
#include "jobs/ratings.h"

namespace tessary {
namespace {

// The logger is a function-local static, created once on first use.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::target("tessary_desktop_lib::commands::processing");
  return l;
}

// The ExifTool program, or none after logging why the XMP copy of `what` ("rating",
// "color") is skipped: the database stays the reference, so the command still succeeds.
std::optional<std::filesystem::path> exiftool_for_sync(const Call& c, std::string_view what) {
  try {
    return exif::exiftool_path(c.app.resources);
  } catch (const Error& e) {
    logger()->warn("{} XMP sync skipped (no exiftool): {}", what, e.message());
    return std::nullopt;
  }
}

ipc::Json ratings_set_rating_batch(const Call& c) {
  db::DbPool& pool = c.db();
  const auto paths = c.args.get<std::vector<std::string>>("paths");
  const auto rating = c.args.get<std::int32_t>("rating");
  {
    auto w = pool.writer();
    jobs::store_rating(*w, paths, rating);
  }
  // The blocking task is awaited, so paths and rating, captured by reference, stay valid while it
  // runs.
  on_blocking_pool(c, "rating XMP sync task join", [&] {
    if (auto program = exiftool_for_sync(c, "rating")) {
      jobs::write_rating_xmp(*program, paths, rating);
    }
  });
  return nullptr;
}

ipc::Json ratings_set_color_batch(const Call& c) {
  db::DbPool& pool = c.db();
  const auto paths = c.args.get<std::vector<std::string>>("paths");
  // An absent colorLabel stays std::nullopt and is handed to both the store and the XMP writer.
  const auto label = c.args.opt<std::string>("colorLabel");
  {
    auto w = pool.writer();
    jobs::store_color_label(*w, paths, label);
  }
  on_blocking_pool(c, "color XMP sync task join", [&] {
    if (auto program = exiftool_for_sync(c, "color")) {
      jobs::write_color_label_xmp(*program, paths, label);
    }
  });
  return nullptr;
}

ipc::Json ratings_get_batch(const Call& c) {
  db::DbPool& pool = c.db();
  const auto paths = c.args.get<std::vector<std::string>>("paths");
  auto w = pool.writer();
  return jobs::to_json(jobs::read_photo_ratings(*w, paths));
}

ipc::Json ratings_import_from_xmp(const Call& c) {
  db::DbPool& pool = c.db();
  const auto paths = c.args.get<std::vector<std::string>>("paths");
  // An empty list answers an empty array before any ExifTool lookup.
  if (paths.empty()) return ipc::Json::array();
  auto entries = on_blocking_pool(c, "XMP rating import task join", [&] {
    // Here the lookup is not wrapped, so a missing ExifTool fails the import instead of being
    // skipped.
    return jobs::read_xmp_ratings(exif::exiftool_path(c.app.resources), paths);
  });
  {
    auto w = pool.writer();
    jobs::store_imported(*w, entries);
  }
  // The answer comes from read_photo_ratings over the requested paths, not from the XMP entries.
  auto w = pool.writer();
  return jobs::to_json(jobs::read_photo_ratings(*w, paths));
}

}  // namespace

void register_ratings_commands(CommandTable& table) {
  table.add("ratings_set_rating_batch", ratings_set_rating_batch);
  table.add("ratings_set_color_batch", ratings_set_color_batch);
  table.add("ratings_get_batch", ratings_get_batch);
  table.add("ratings_import_from_xmp", ratings_import_from_xmp);
}

}  // namespace tessary
