// The preview's long edge and JPEG quality, read from the settings `catalog_preview_dim`
// (1024..4096, default 2048) and `catalog_preview_quality` (60..95, default 80) at the
// start of each ingest, regeneration, estimate and statistics request. Settings never
// fail: a missing, malformed or unreadable value gives the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::db {
class DbPool;
}

namespace tessary::catalog {

struct PreviewSettings {
  uint32_t dim;
  uint8_t quality;
  bool operator==(const PreviewSettings&) const = default;
};

// The stored text of a setting through the writer connection (it waits behind a write in
// progress). No row, NULL, a value that is not text and any database error give nothing.
std::optional<std::string> read_setting(db::DbPool& pool, std::string_view key);

PreviewSettings preview_settings(db::DbPool& pool);

}  // namespace tessary::catalog
