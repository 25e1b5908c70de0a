// The client of the maker's API server: the base URL and API key from the settings, the
// key sent as `X-API-Key`, fixed time-outs and user agent, TLS certificates checked.
// Built afresh for every use, so a settings change applies to the next request.
//
// Plain HTTP is accepted only for a loopback server: the URL is parsed and its host must
// be exactly localhost, 127.0.0.1 or ::1, so that the key never travels in the clear to
// another machine.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::api {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.morvane.example";
inline constexpr std::string_view kUserAgent = "Morvane-Local/0.1";
inline constexpr std::string_view kApiKeyHeader = "X-API-Key";

struct CurlHandle;  // one libcurl easy handle (http.cc)

struct ApiClient {
  std::string base_url;  // trimmed, trailing "/" removed, case kept
  std::string api_key;   // trimmed
  std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::shared_ptr<CurlHandle> http;

  // The request URL of `path` (which begins with "/"): the base URL followed by it.
  std::string url(std::string_view path) const { return base_url + std::string(path); }
};

// Builds the client from the values of `vps_base_url` and `vps_api_key` (nullopt: no such
// setting). Throws tessary::Error with the message the UI shows.
ApiClient make_api_client(const std::optional<std::string>& base_url,
                          const std::optional<std::string>& api_key);

// A new libcurl handle for a client; throws tessary::Error.
std::shared_ptr<CurlHandle> new_http_handle();

// Whether a cleaned base URL may be used: https, or http to a loopback host.
bool base_url_allowed(std::string_view cleaned);

// A request being built.
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // A header value that cannot be sent (a control character); sending then fails.
  bool invalid = false;
};

// Sets `X-API-Key` to the client's key.
Request apply_api_auth(Request request, const ApiClient& client);

struct Response {
  long status = 0;
  std::string body;  // as text: invalid UTF-8 replaced by U+FFFD
};

// Sends the request and reads the whole answer, following redirects (at most 10); the
// API key goes only to the origin (scheme, host, port) of the first URL. Throws
// tessary::Error when no answer arrives (no connection, TLS failure, time-out).
Response send(const ApiClient& client, const Request& request);

// "404 Not Found": the status code and its standard reason phrase.
std::string status_text(long status);

}  // namespace tessary::api
