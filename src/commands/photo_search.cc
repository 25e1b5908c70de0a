/*
 * Binds search_photos, which decodes the root folders and query, runs jobs::search_photos on the
 * blocking pool and converts each found photo with catalog::to_json into a JSON array.
 */
#include "commands/photo_search.h"

#include <string>
#include <vector>

#include "catalog/photo_kind.h"
#include "commands/blocking_task.h"
#include "exif/exiftool.h"
#include "jobs/photo_search.h"

namespace tessary {
namespace {

ipc::Json search_photos(const Call& c) {
  db::DbPool& pool = c.db();
  const auto roots = c.args.get<std::vector<std::string>>("roots");
  const auto query = c.args.get<jobs::SearchQuery>("query");
  auto found = on_blocking_pool(c, "photo search task join", [&] {
    // The ExifTool path goes in as a callable, so it is resolved only if the search invokes it.
    return jobs::search_photos(
        pool, [&c] { return exif::exiftool_path(c.app.resources); }, roots, query);
  });
  ipc::Json out = ipc::Json::array();
  for (const auto& photo : found) out.push_back(catalog::to_json(photo));
  return out;
}

}  // namespace

void register_photo_search_commands(CommandTable& table) {
  table.add("search_photos", search_photos);
}

}  // namespace tessary
