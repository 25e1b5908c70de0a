// The asset scheme: asset://localhost/<percent-encoded absolute path> answers with the
// file's bytes when the asset scope admits it (access/asset_scope.h).
//   200 the whole file (streamed from the descriptor), 206 one requested byte range,
//   416 a range past the end, 403 outside the scope (empty body), 404 missing,
//   500 any other failure with its text as a plain-text body.
// Every answer carries the page origin in Access-Control-Allow-Origin.
#pragma once

#include <webkit2/webkit2.h>

#include "access/asset_scope.h"

namespace tessary::shell {

// Registers the scheme on `context` (secure, CORS-enabled); `scope` must outlive it.
void register_asset_scheme(WebKitWebContext* context, const access::AssetScope& scope);

}  // namespace tessary::shell
