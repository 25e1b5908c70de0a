/*
 * Answers each request of the page scheme from the embedded GResource bundle. serve maps the path
 * to a key under kAssetRoot, refuses any path with a ".." segment, and falls back to index.html
 * when an extensionless path is missing. It then passes the bytes to finish with a status, the
 * content type, no-cache and, for HTML only, the content-security policy. register_ui_scheme gives
 * serve the AppContext as its callback data.
 */
#include "shell/ui_scheme.h"

#include <string>
#include <string_view>

#include "app_config.h"
#include "core/log.h"

namespace tessary::shell {
namespace {

const auto& logger() {
  static const auto l = log::target("tessary_desktop_lib::shell");
  return l;
}

// Matches the path's suffix against the table in order and case-sensitively. "app.min.js" gets
// text/javascript, while "photo.JPG" falls through to application/octet-stream.
std::string_view content_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},  {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},    {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},   {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}, {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
      {".woff", "font/woff"},  {".txt", "text/plain"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

// Only the last path segment counts: "/v1.2/settings" has no extension, so a miss there still gets
// index.html.
bool has_extension(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.find('.') != std::string_view::npos;
}

GBytes* lookup(const AppContext& app, const std::string& path) {
  std::string key = std::string(kAssetRoot) + path;
  // No GError is requested, so a missing key just yields nullptr, which the callers treat as not
  // found.
  return g_resource_lookup_data(app.assets, key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

void finish(WebKitURISchemeRequest* request, GBytes* body, int status, std::string_view type,
            bool with_policy) {
  // The memory stream holds its own reference to body, so callers release their reference once
  // finish returns.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header list replaces what set_content_type gave the page's view of the answer.
  soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
  if (with_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(config::kContentSecurityPolicy).c_str());
  }
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& app = *static_cast<const AppContext*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";

  GBytes* body = nullptr;
  // ".." never names an asset; such a request is answered as missing.
  if (path.find("/../") == std::string::npos && !path.ends_with("/..")) {
    body = lookup(app, path);
    // Only extensionless paths fall back. A missing "/logo.png" stays a 404, while "/library" is
    // served index.html. path is reassigned as well, so the content type becomes text/html.
    if (body == nullptr && !has_extension(path)) {
      path = "/index.html";
      body = lookup(app, path);
    }
  }
  if (body == nullptr) {
    logger()->debug("no embedded asset for {}", path);
    // A zero-length static body; the 404 answer carries no policy header.
    GBytes* empty = g_bytes_new_static("", 0);
    finish(request, empty, 404, "text/plain", false);
    g_bytes_unref(empty);
    return;
  }
  auto type = content_type(path);
  finish(request, body, 200, type, type == "text/html");
  g_bytes_unref(body);
}

}  // namespace

void register_ui_scheme(WebKitWebContext* context, const AppContext& app) {
  const std::string scheme(config::kPageScheme);
  // The const is cast away only to fit the callback's gpointer; serve reads the context back as
  // const.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve,
                                         const_cast<AppContext*>(&app), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tessary::shell
