/*
 * Decides for each photo whether a small cached JPEG is needed, finds it by its key in a cache
 * subfolder, and generates it with make_jpeg_derivative when it is missing. Thumbnails cover JPEG,
 * PNG and RAW extensions, while previews cover only RAW. The UI functions wait on the blocking
 * pool and let errors propagate. The pipeline function generates inline and falls back to the
 * original photo on any exception. ExifTool's location is looked up only for RAW input.
 */
#include "catalog/browse_cache.h"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "app_state.h"
#include "catalog/browse_cache_key.h"
#include "catalog/file_extension.h"
#include "catalog/image_pipeline.h"
#include "catalog/ingest_log.h"
#include "core/error.h"
#include "core/utf8.h"
#include "exif/exiftool.h"

namespace tessary::catalog {
namespace {

constexpr std::array<std::string_view, 15> kRawExtensions = {"cr2", "cr3", "nef", "nrw", "arw",
                                                             "sr2", "raf", "orf", "rw2", "dng",
                                                             "pef", "srw", "x3f", "iiq", "3fr"};

// Existence by stat alone; any stat failure, not only a missing file, leads to regeneration.
bool status_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string utf8_path(const std::filesystem::path& path, std::string_view what) {
  // Paths that are not valid UTF-8 are refused because the result goes back to the UI as text;
  // `what` names thumbnail or preview in the message.
  if (!utf8::is_valid(path.native())) throw Error(fmt::format("{} path not UTF-8", what));
  return path.native();
}

std::filesystem::path cache_path(const AppState& app, std::string_view folder,
                                 const std::string& photo, uint32_t dim) {
  // The folder is ensured on every call, and the file name comes from the photo's current stat, so
  // a changed photo maps to a new file and the old one is left in place.
  const auto dir = browse_cache_dir(app, folder);
  return dir / browse_cache_key(photo, dim);
}

// Runs the generation on the blocking pool and waits for it; on a blocking-pool thread
// (a job previewing its photos) it runs right there.
void generate_on_pool(AppState& app, const std::string& photo, const std::filesystem::path& out,
                      const std::optional<std::string>& exiftool, uint32_t dim) {
  app.pools.blocking(
      [&] { make_jpeg_derivative(photo, out.native(), exiftool, dim, kBrowseQuality); });
}

}  // namespace

bool is_raw_extension(std::string_view ext) {
  // Exact, case-sensitive comparison against lower-case entries: "CR2" does not match, so callers
  // pass the lower-cased extension.
  for (auto raw : kRawExtensions) {
    if (ext == raw) return true;
  }
  return false;
}

bool is_thumbnail_extension(std::string_view ext) {
  return is_raw_extension(ext) || ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif" ||
         ext == "png";
}

std::filesystem::path browse_cache_dir(const AppState& app, std::string_view name) {
  if (app.paths.cache_dir.empty()) throw Error("resolving cache dir: unknown path");
  const auto dir = app.paths.cache_dir / std::string(name);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A creation error is ignored when the folder exists anyway, for example when a concurrent
  // request made it between the calls.
  if (ec && !std::filesystem::is_directory(dir)) {
    throw Error(fmt::format("creating {}: {}", dir.string(), ec.message()));
  }
  return dir;
}

std::string browse_thumbnail(AppState& app, const std::string& photo) {
  const auto ext = lower_extension(photo);
  // A missing extension or one outside the set, such as .heic, returns the photo path unchanged
  // without touching the cache.
  if (!ext || !is_thumbnail_extension(*ext)) return photo;
  const auto out = cache_path(app, kBrowseThumbsDir, photo, kBrowseThumbDim);
  if (status_readable(out)) return utf8_path(out, "thumbnail");
  std::optional<std::string> exiftool;
  // Only RAW input needs ExifTool; for JPEG and PNG the locator is not called, so a missing
  // ExifTool does not stop those thumbnails.
  if (is_raw_extension(*ext)) exiftool = exif::exiftool_path(app.resources).string();
  generate_on_pool(app, photo, out, exiftool, kBrowseThumbDim);
  // Reached only after generation returned; a generation failure throws before this line.
  return utf8_path(out, "thumbnail");
}

std::string browse_preview_path(AppState& app, const std::string& photo) {
  const auto ext = lower_extension(photo);
  if (!ext || !is_raw_extension(*ext)) return photo;
  const auto out = cache_path(app, kBrowsePreviewsDir, photo, kBrowsePreviewDim);
  if (status_readable(out)) return utf8_path(out, "preview");
  const std::string exiftool = exif::exiftool_path(app.resources).string();
  generate_on_pool(app, photo, out, exiftool, kBrowsePreviewDim);
  return utf8_path(out, "preview");
}

std::string preview_path_for_pipeline(const AppState& app, const std::string& photo) {
  const auto ext = lower_extension(photo);
  if (!ext || !is_raw_extension(*ext)) return photo;
  try {
    const auto out = cache_path(app, kBrowsePreviewsDir, photo, kBrowsePreviewDim);
    // No UTF-8 check here, unlike the UI functions; the native path is returned as is.
    if (status_readable(out)) return out.native();
    const std::string exiftool = exif::exiftool_path(app.resources).string();
    // Generates on the calling thread, not through app.pools, which this const function never
    // touches.
    make_jpeg_derivative(photo, out.native(), exiftool, kBrowsePreviewDim, kBrowseQuality);
    return out.native();
  } catch (const std::exception& e) {
    ingest_log()->warn("preview_path_for_pipeline: {} — using original: {}", utf8::lossy(photo),
                       full_message(e));
    return photo;
  }
}

}  // namespace tessary::catalog
