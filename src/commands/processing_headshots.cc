#include "commands/processing_headshots.h"

#include <cstdint>
#include <vector>

#include "db/pool.h"
#include "processing/index_headshots.h"

namespace tessary {
namespace {

ipc::Json processing_index_headshots(const Call& c) {
  db::DbPool& pool = c.db();
  const auto organization_id = c.args.get<std::int64_t>("organizationId");
  const auto category_id = c.args.opt<std::int64_t>("categoryId");
  const auto subcategory_id = c.args.opt<std::int64_t>("subcategoryId");
  const auto items = c.args.get<std::vector<processing::IndexHeadshotInput>>("items");
  return processing::to_json(processing::index_headshots(c.app, pool, organization_id, category_id,
                                                         subcategory_id, items));
}

}  // namespace

void register_processing_headshot_commands(CommandTable& table) {
  table.add("processing_index_headshots", processing_index_headshots);
}

}  // namespace tessary
