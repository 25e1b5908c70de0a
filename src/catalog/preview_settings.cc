/*
 * Reads the preview size and quality settings through the pool's writer connection, turning any
 * exception into no value, and hands each text to the db setting parsers.
 */
#include "catalog/preview_settings.h"

#include "db/pool.h"
#include "db/setting_values.h"
#include "db/settings_store.h"

namespace tessary::catalog {

std::optional<std::string> read_setting(db::DbPool& pool, std::string_view key) {
  try {
    auto conn = pool.writer();
    return db::get_setting(*conn, key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

PreviewSettings preview_settings(db::DbPool& pool) {
  return PreviewSettings{db::preview_dim_setting(read_setting(pool, "catalog_preview_dim")),
                         db::preview_quality_setting(read_setting(pool, "catalog_preview_quality"))};
}

}  // namespace tessary::catalog
