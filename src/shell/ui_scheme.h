// The application's own pages: the scheme config::kPageScheme serves the embedded web UI
// (tessary://localhost/<path>). "/" is index.html; a path without a file extension that is
// not an asset is a route of the UI and gets index.html too, so a reload keeps the page.
// HTML answers carry the content-security policy as their Content-Security-Policy header.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/app_context.h"

namespace tessary::shell {

inline constexpr const char* kStartUrl = "tessary://localhost/";

// Registers the scheme on `context` (secure and CORS-enabled); `app` must outlive it.
void register_ui_scheme(WebKitWebContext* context, const AppContext& app);

}  // namespace tessary::shell
