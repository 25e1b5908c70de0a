// The client of the maker's API server: the base URL and API key from the settings, the
// key sent as `X-API-Key`, fixed time-outs and user agent, TLS certificates checked.
// Built afresh for every use, so a settings change applies to the next request.
//
// Plain HTTP is accepted only for a loopback server: the URL is parsed and its host must
// be exactly localhost, 127.0.0.1 or ::1, so that the key never travels in the clear to
// another machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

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
  // The most body bytes accepted; a longer body fails the request (0: no limit).
  std::size_t max_body_bytes = 0;
  // Keep the body as received instead of repairing invalid UTF-8, for callers that
  // decode and check it themselves.
  bool raw_body = false;
  // Don't read the body of an answer outside 200..299 (the response has an empty body).
  bool skip_error_body = false;
};

// A request that got no usable answer, with the stage at which it failed.
class HttpError : public Error {
 public:
  enum class Kind {
    Builder,   // the request could not be built (a header value that cannot be sent)
    Send,      // no response head: connection, TLS, time-out
    Redirect,  // a redirect that cannot be followed
    Body,      // the head arrived, the body could not be read (or is over the limit)
  };
  HttpError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Sets `X-API-Key` to the client's key.
Request apply_api_auth(Request request, const ApiClient& client);

struct Response {
  long status = 0;
  std::string body;  // as text: invalid UTF-8 replaced by U+FFFD (unless raw_body)
};

// Sends the request and reads the whole answer, following redirects (at most 10); the
// API key goes only to the origin (scheme, host, port) of the first URL. Throws HttpError
// when no answer arrives (no connection, TLS failure, time-out) or its body can't be read.
Response send(const ApiClient& client, const Request& request);

// "404 Not Found": the status code and its standard reason phrase.
std::string status_text(long status);

}  // namespace tessary::api
