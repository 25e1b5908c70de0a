// The preview's long edge and JPEG quality, from the settings `catalog_preview_dim` and
// `catalog_preview_quality`. A missing, malformed or unreadable value gives the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessary::catalog {

inline constexpr uint32_t kDefaultPreviewDim = 2048;
inline constexpr uint32_t kMinPreviewDim = 1024;
inline constexpr uint32_t kMaxPreviewDim = 4096;
inline constexpr uint8_t kDefaultPreviewQuality = 80;
inline constexpr uint8_t kMinPreviewQuality = 60;
inline constexpr uint8_t kMaxPreviewQuality = 95;

struct PreviewSettings {
  uint32_t dim = kDefaultPreviewDim;
  uint8_t quality = kDefaultPreviewQuality;
  bool operator==(const PreviewSettings&) const = default;
};

// Dim: a whole unsigned 32-bit number ("+" allowed) clamped to 1024..4096, else 2048.
// Quality: a whole unsigned 8-bit number clamped to 60..95, else 80.
PreviewSettings parse_preview_settings(const std::optional<std::string>& dim,
                                       const std::optional<std::string>& quality);

}  // namespace tessary::catalog
