// Small JPEGs for browsing folders that are not (or not yet) catalogued, cached in the
// cache root: thumbnails (512 px, quality 80) in "browse-thumbs" for grids, and previews
// of camera RAW files (2560 px, quality 80) in "browse-previews" for viewing. A cache
// file is named by browse_cache_key, so it stays valid while the photo keeps its path,
// modification time and size, and any change gives a new name. Files are written under a
// temporary name and renamed, so a name that exists always holds a whole JPEG and two
// requests for one photo at once leave one whole file.
//
// The same preview serves the recognition pipeline (`preview_path_for_pipeline`), which
// needs something it can decode for any photo. Everything here blocks except where said.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessary {
struct AppState;
}

namespace tessary::catalog {

inline constexpr std::string_view kBrowseThumbsDir = "browse-thumbs";
inline constexpr std::string_view kBrowsePreviewsDir = "browse-previews";
inline constexpr uint32_t kBrowseThumbDim = 512;
inline constexpr uint32_t kBrowsePreviewDim = 2560;
inline constexpr uint8_t kBrowseQuality = 80;

// The fifteen camera RAW extensions (lower-case, three letters each).
bool is_raw_extension(std::string_view ext);
// The RAW extensions plus jpg, jpeg, jpe, jfif and png.
bool is_thumbnail_extension(std::string_view ext);

// The cache folder `name` under the cache root, created when missing. Throws
// tessary::Error "resolving cache dir: unknown path" or "creating <folder>: <reason>".
std::filesystem::path browse_cache_dir(const AppState& app, std::string_view name);

// The photo itself when its extension is outside the thumbnail set, else the cached
// thumbnail, made on the blocking pool when missing. Throws tessary::Error with the text
// the UI shows ("stat <path>: <reason>", the ExifTool locator's message, the pipeline's
// errors, "thumbnail path not UTF-8").
std::string browse_thumbnail(AppState& app, const std::string& photo);

// The photo itself unless it is a RAW file, else its cached preview, made on the blocking
// pool when missing. Throws like browse_thumbnail ("preview ..." texts).
std::string browse_preview_path(AppState& app, const std::string& photo);

// For blocking callers: the cached or newly made preview of a RAW photo, made on the
// calling thread; the photo itself for any other photo and whenever that fails (with one
// warning in the log). Never throws.
std::string preview_path_for_pipeline(const AppState& app, const std::string& photo);

}  // namespace tessary::catalog
