// The application context: what the shell needs, built once before the window exists and
// read-only afterwards. The configuration itself is constant (app_config.h); the context
// adds the embedded web UI (a GResource of compressed files under kAssetRoot), the
// default window icon and the asset scope with the user's home folder.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <vector>

#include "access/asset_scope.h"
#include "app_config.h"

namespace tessary::shell {

inline constexpr const char* kAssetRoot = "/tessary/ui";

struct AppContext {
  const config::WindowConfig& window = config::kMainWindow;
  GResource* assets = nullptr;            // static data of the binary, never freed
  std::vector<std::uint8_t> window_icon;  // 32 x 32 RGBA
  access::AssetScope asset_scope = access::configured_asset_scope();
};

// Pure construction; no failure path of its own.
AppContext build_app_context();

// Runs build_app_context on a thread with an 8 MiB stack and waits for it. A thread
// that cannot be made, or a build that fails, ends the process (status 101).
AppContext build_app_context_on_large_stack();

}  // namespace tessary::shell
