// The catalog's derivative files: a thumbnail (512 px, quality 80) and a preview (size and
// quality from the settings) per asset, both made from one decode of the source photo, in
// <data folder>/catalog-derivatives/<first two hex digits of the content hash>/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessary {
struct AppState;
}

namespace tessary::catalog {

inline constexpr std::string_view kThumbKind = "thumb";
inline constexpr std::string_view kPreviewKind = "preview";
inline constexpr uint32_t kThumbDim = 512;
inline constexpr uint8_t kThumbQuality = 80;

struct DerivativeSpec {
  std::string out_path;
  uint32_t dim = 0;
  uint8_t quality = 0;
};

// "<hash>-p.jpg" and "<hash>-t.jpg".
std::string preview_file_name(std::string_view content_hash);
std::string thumb_file_name(std::string_view content_hash);

// The asset's derivative folder, created when missing. Throws tessary::Error
// "resolving app data dir" or "creating <folder>: <reason>".
std::filesystem::path catalog_derivative_dir(const AppState& app, std::string_view content_hash);
// The same under a given data folder.
std::filesystem::path catalog_derivative_dir(const std::filesystem::path& data_dir,
                                             std::string_view content_hash);

// Writes the requested files from one decode and returns the source size once upright.
// With `alt_source` an existing regular file and no preview requested, the thumbnail is
// made from it (without ExifTool) instead of the original. Throws tessary::Error with the
// pipeline's texts; a failed preview means no thumbnail is attempted.
std::pair<uint32_t, uint32_t> make_catalog_derivatives(
    const std::string& src, const std::optional<std::string>& exiftool,
    const std::optional<DerivativeSpec>& preview, const std::optional<DerivativeSpec>& thumb,
    const std::optional<std::string>& alt_source);

}  // namespace tessary::catalog
