// Bringing the catalog up to date after metadata was written into photo files: for each
// asset behind the given paths, hash its best reachable copy again and store the new
// content hash (unless another asset owns it), store the capture time it now holds (after
// a date shift), and re-read its people and keywords with ExifTool. Creates no rows and touches no files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessary {
struct AppState;
}

namespace tessary::catalog {

// Returns the number of assets worked on. Throws the database error of the asset look-up's
// prepare, the drive read, an instance read or an update; updates made before stay.
std::uint64_t catalog_refresh_path(AppState& app, const std::vector<std::string>& paths);

}  // namespace tessary::catalog
