// The application configuration, fixed at build time: identity, the main window, the
// content-security policy and the asset scope. Read-only; any thread may read it.
#pragma once

#include <array>
#include <string_view>

namespace tessary::config {

inline constexpr std::string_view kProductName = "Tessary";
inline constexpr std::string_view kVersion = "0.1.1";
inline constexpr int kVersionMajor = 0;
inline constexpr int kVersionMinor = 1;
inline constexpr int kVersionPatch = 1;
inline constexpr std::string_view kDescription = "Morvane Local — face recognition on your Mac";
inline constexpr std::string_view kPackageName = "tessary-desktop";
inline constexpr std::string_view kAuthors = "Morvane";
// Names the data folder and the cache root.
inline constexpr std::string_view kIdentifier = "com.morvane.tessary";

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  int width, height;          // inner size, logical pixels
  int min_width, min_height;  // minimum inner size
  bool title_hidden;          // the title is carried but not drawn
};
inline constexpr WindowConfig kMainWindow{"main", "Tessary", 1280, 800, 1024, 640, true};

// The scheme the shell serves the application's own pages from.
inline constexpr std::string_view kPageScheme = "tessary";
inline constexpr std::string_view kAssetScheme = "asset";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "img-src 'self' asset: http://asset.localhost https://asset.localhost tessary: data: blob:; "
    "style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; "
    "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost asset: "
    "http://asset.localhost https://asset.localhost";

// Files the asset scheme may serve, in order; all allow, none deny. `$HOME` is the
// user's home folder; `*` stays within one path component, `**` spans folders; neither
// matches a hidden name (access/asset_scope.h). The home folder and the places where
// drives are mounted here: /media and /run/media (udisks), /mnt. The app keeps its
// catalog previews, subject thumbnails and browse caches below hidden folders of the home
// (`$DATA` is ~/.local/share/<identifier>, `$CACHE` ~/.cache/<identifier>), which the home
// pattern cannot reach: those image folders are named on their own, and the rest of the
// data folder (database, secrets) stays out.
inline constexpr std::array<std::string_view, 7> kAssetScope = {
    "$HOME/**/*",
    "/media/**/*",
    "/run/media/**/*",
    "/mnt/**/*",
    "$DATA/catalog-derivatives/**/*",
    "$DATA/thumbnails/**/*",
    "$CACHE/**/*",
};

// The origin of the application's own pages; the asset scheme answers it in
// Access-Control-Allow-Origin.
inline constexpr std::string_view kPageOrigin = "tessary://localhost";

inline constexpr std::string_view kDevServerUrl = "http://localhost:5173/";

}  // namespace tessary::config
