#include "catalog/preview_settings.h"

#include <algorithm>

#include "catalog/text.h"

namespace tessary::catalog {

PreviewSettings parse_preview_settings(const std::optional<std::string>& dim,
                                       const std::optional<std::string>& quality) {
  PreviewSettings out;
  if (dim) {
    if (auto v = parse_unsigned(*dim, UINT32_MAX)) {
      out.dim = static_cast<uint32_t>(std::clamp<uint64_t>(*v, kMinPreviewDim, kMaxPreviewDim));
    }
  }
  if (quality) {
    if (auto v = parse_unsigned(*quality, UINT8_MAX)) {
      out.quality =
          static_cast<uint8_t>(std::clamp<uint64_t>(*v, kMinPreviewQuality, kMaxPreviewQuality));
    }
  }
  return out;
}

}  // namespace tessary::catalog
