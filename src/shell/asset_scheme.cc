/*
 * Serves the asset scheme for the web view. Each request's URL is decoded to an absolute path,
 * opened through the asset scope, and answered with a status, headers and a body stream. serve is
 * the one callback registered with WebKit: it builds an Answer from requested_path, the scope's
 * verdict and answer_file, and finish turns that Answer into a WebKit response. Whole files are
 * streamed from the opened descriptor, while a byte range is read into memory and capped at 4 MiB
 * per answer. Every request shares the scope pointer given at registration.
 */
#include "shell/asset_scheme.h"

#include <gio/gunixinputstream.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "access/byte_range.h"
#include "app_config.h"
#include "core/log.h"

namespace tessary::shell {
namespace {

const auto& logger() {
  static const auto l = log::target("tessary_desktop_lib::shell::asset");
  return l;
}

// A range answer carries at most this much; a client asking for more (a media element's
// "bytes=0-") gets this part and asks again from where it ends.
constexpr std::uint64_t kMaxRangeBytes = 4 * 1024 * 1024;

// Everything finish needs for one response. The stream is owned by the Answer until finish
// releases it.
struct Answer {
  int status = 200;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  GInputStream* stream = nullptr;  // owned; null for an empty body
  gint64 length = 0;
};

// A response needs a stream even when the body is empty, so a missing stream is replaced by an
// empty memory stream. Access-Control-Allow-Origin goes onto every answer, ahead of the answer's
// own headers. The last two unrefs drop this function's references once WebKit has the response.
void finish(WebKitURISchemeRequest* request, Answer& a) {
  if (a.stream == nullptr) a.stream = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(a.stream, a.length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, a.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header list replaces what set_content_type gave the page's view of the answer.
  soup_message_headers_append(headers, "Content-Type", a.content_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(config::kPageOrigin).c_str());
  for (const auto& [name, value] : a.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(a.stream);
}

// Status only. finish supplies the empty body.
Answer empty(int status) {
  Answer a;
  a.status = status;
  return a;
}

// A 500 whose body is the text. The memory stream keeps its own reference to the bytes, so the
// GBytes can be released here.
Answer failure(const std::string& text) {
  Answer a;
  a.status = 500;
  a.content_type = "text/plain; charset=utf-8";
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  a.stream = g_memory_input_stream_new_from_bytes(bytes);
  a.length = static_cast<gint64>(text.size());
  g_bytes_unref(bytes);
  return a;
}

// Guesses from the file name alone, without reading any data. It falls back to
// application/octet-stream when GIO names no MIME type.
std::string mime_type(const std::string& path) {
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  std::string out = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(type);
  return out;
}

// The decoded absolute path of the request, or empty when the URL names none.
std::string requested_path(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // G_URI_FLAGS_ENCODED leaves the percent escapes in place, so the path is decoded exactly once,
  // below.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return {};
  std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  if (host != "localhost" || path.size() < 2) return {};
  // The page's URLs carry the whole path as one encoded segment after the first "/".
  char* decoded = g_uri_unescape_string(path.c_str() + 1, nullptr);
  if (decoded == nullptr) return {};  // an encoded NUL or a broken escape
  std::string out = decoded;
  g_free(decoded);
  return out;
}

// parse_byte_range classifies the Range header against the file size. A missing header is passed
// as an empty string.
Answer answer_file(access::OpenedAsset& file, const char* range_header) {
  const std::uint64_t size = file.size();
  auto range = access::parse_byte_range(range_header ? range_header : "", size);
  Answer a;
  a.content_type = mime_type(file.path());
  a.headers.emplace_back("Accept-Ranges", "bytes");
  a.headers.emplace_back("Cache-Control", "no-cache");

  // 416 with an empty body, naming the real size in Content-Range.
  if (range.kind == access::ByteRange::kUnsatisfiable) {
    a.status = 416;
    a.content_type = "text/plain";
    a.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return a;
  }
  // The descriptor moves into the stream, and the TRUE makes the stream close it.
  if (range.kind == access::ByteRange::kWhole) {
    // Streamed from the descriptor; WebKit reads it as it goes.
    a.stream = g_unix_input_stream_new(file.release_fd(), TRUE);
    a.length = static_cast<gint64>(size);
    return a;
  }
  // A range is capped at kMaxRangeBytes. Example: with a 10485760-byte file, first 0 and last
  // 10485759, last becomes 4194303 and count becomes 4194304, giving "bytes 0-4194303/10485760".
  std::uint64_t last = std::min(range.last, range.first + kMaxRangeBytes - 1);
  std::size_t count = static_cast<std::size_t>(last - range.first + 1);
  std::vector<char> buf(count);
  // Released from the asset, so every path below closes the descriptor itself.
  int fd = file.release_fd();
  std::size_t got = 0;
  while (got < count) {
    // pread reads at an absolute offset, and the loop absorbs short reads; EINTR simply retries.
    ssize_t n = ::pread(fd, buf.data() + got, count - got, static_cast<off_t>(range.first + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string text = std::strerror(errno);
      ::close(fd);
      return failure(text);
    }
    if (n == 0) break;  // the file shrank
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // After a short read the answer shrinks to the bytes actually read. If nothing was read at all,
  // the answer is a 500.
  if (got < count) {
    if (got == 0) return failure("the file changed while it was read");
    last = range.first + got - 1;
  }
  a.status = 206;
  a.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.first, last, size));
  GBytes* bytes = g_bytes_new(buf.data(), got);
  a.stream = g_memory_input_stream_new_from_bytes(bytes);
  a.length = static_cast<gint64>(got);
  g_bytes_unref(bytes);
  return a;
}

// The single entry point for every asset request. Every branch ends in finish, so each request is
// answered exactly once.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  // The scope pointer passed at registration; it is only read here.
  const auto& scope = *static_cast<const access::AssetScope*>(data);
  Answer answer;
  std::string path = requested_path(request);
  // A URL that names no path is refused with 403, the same as a path outside the scope.
  if (path.empty()) {
    answer = empty(403);
  } else {
    access::OpenedAsset file = scope.open(path);
    switch (file.status()) {
      case access::AssetStatus::kOk: {
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        // Without request headers there is no Range, so the whole file is sent.
        const char* range = headers ? soup_message_headers_get_one(headers, "Range") : nullptr;
        answer = answer_file(file, range);
        break;
      }
      case access::AssetStatus::kForbidden:
        answer = empty(403);
        break;
      case access::AssetStatus::kNotFound:
        answer = empty(404);
        break;
      case access::AssetStatus::kFailed:
        logger()->warn("asset read failed: {}", file.error());
        answer = failure(file.error());
        break;
    }
  }
  finish(request, answer);
}

}  // namespace

// No destroy notify is given, so the context does not own the scope. The const_cast exists only
// because GLib callback data is non-const; serve never modifies the scope.
void register_asset_scheme(WebKitWebContext* context, const access::AssetScope& scope) {
  const std::string scheme(config::kAssetScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve,
                                         const_cast<access::AssetScope*>(&scope), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marking the scheme secure and CORS-enabled lets the page fetch from it across origins; the
  // answers carry the page origin to match.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tessary::shell
