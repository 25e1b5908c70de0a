// How much disk space the thumbnails and previews of a folder tree will take at the
// current preview settings: real derivatives are made for an evenly spread sample of at
// most 24 photo groups in a private scratch folder, measured, deleted, and the averages
// extrapolated to every group. Nothing is written to the database or the catalog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/resources.h"

namespace tessary::db {
class DbPool;
}

namespace tessary::catalog {

inline constexpr size_t kEstimateSampleCap = 24;

struct PreviewEstimate {
  uint64_t files_seen = 0;
  uint64_t groups = 0;
  uint64_t sampled = 0;
  int64_t avg_preview_bytes = 0;
  int64_t avg_thumb_bytes = 0;
  int64_t est_total_bytes = 0;
  uint32_t preview_dim = 0;
  uint8_t preview_quality = 0;
};

nlohmann::ordered_json to_json(const PreviewEstimate& estimate);

// Positions 0, step, 2 × step, ... (step = max(groups / 24, 1)) below `groups`, at most 24.
std::vector<size_t> estimate_sample_positions(size_t groups);

// Blocking. Throws tessary::Error "not a folder: <root>", "no supported photos found in
// <root>", the scratch folder's I/O error, or "could not generate sample previews from
// <root>".
PreviewEstimate estimate_previews(db::DbPool& pool, const platform::ResourceLookup& resources,
                                  const std::string& root);

}  // namespace tessary::catalog
