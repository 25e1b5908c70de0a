/*
 * Names, places and writes an asset's derivative JPEGs. The file-name helpers and
 * catalog_derivative_dir build <data>/catalog-derivatives/<first two hash characters>/<hash>-p.jpg
 * or -t.jpg. make_catalog_derivatives decodes the source once, at the larger requested size, and
 * scales that decode down for each output.
 */
#include "catalog/derivatives.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "app_state.h"
#include "catalog/image_pipeline.h"
#include "core/error.h"

namespace tessary::catalog {

std::string preview_file_name(std::string_view content_hash) {
  return fmt::format("{}-p.jpg", content_hash);
}

std::string thumb_file_name(std::string_view content_hash) {
  return fmt::format("{}-t.jpg", content_hash);
}

std::filesystem::path catalog_derivative_dir(const std::filesystem::path& data_dir,
                                             std::string_view content_hash) {
  // substr(0, 2) shards by the first two characters; a hash shorter than two characters gives a
  // shorter folder name instead of an error.
  const auto dir = data_dir / "catalog-derivatives" / std::string(content_hash.substr(0, 2));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Another worker may have made it meanwhile; only a folder that is still missing fails.
  if (ec && !std::filesystem::is_directory(dir)) {
    throw Error(fmt::format("creating {}: {}", dir.string(), ec.message()));
  }
  return dir;
}

std::filesystem::path catalog_derivative_dir(const AppState& app, std::string_view content_hash) {
  if (app.paths.data_dir.empty()) throw Error("resolving app data dir");
  return catalog_derivative_dir(app.paths.data_dir, content_hash);
}

std::pair<uint32_t, uint32_t> make_catalog_derivatives(
    const std::string& src, const std::optional<std::string>& exiftool,
    const std::optional<DerivativeSpec>& preview, const std::optional<DerivativeSpec>& thumb,
    const std::optional<std::string>& alt_source) {
  std::string source = src;
  std::optional<std::string> tool = exiftool;
  std::error_code ec;
  // The alternate source is taken only for thumbnail-only runs, and ExifTool is dropped with it,
  // so that file is loaded without ExifTool.
  if (alt_source && !preview && std::filesystem::is_regular_file(*alt_source, ec)) {
    source = *alt_source;
    tool.reset();
  }
  uint32_t dim = kThumbDim;
  if (preview) {
    // Decode at the larger of the two sizes so both outputs come from one load: a 2048 preview
    // with the 512 thumb decodes at 2048, and with neither requested the 512 default applies.
    dim = thumb ? std::max(preview->dim, thumb->dim) : preview->dim;
  } else if (thumb) {
    dim = thumb->dim;
  }
  const LoadedPhoto loaded = load_photo_image(source, tool, dim);
  const auto size = oriented_size(loaded);

  std::optional<Photo> preview_image;
  if (preview) {
    preview_image = upright_within(loaded, preview->dim, source);
    write_jpeg_file(*preview_image, preview->out_path, preview->quality);
  }
  if (thumb) {
    // The thumbnail comes from the preview already in memory, not from the file again.
    const Photo base = preview_image ? *preview_image : upright_within(loaded, thumb->dim, source);
    write_jpeg_file(fit_within(base, thumb->dim), thumb->out_path, thumb->quality);
  }
  return size;
}

}  // namespace tessary::catalog
