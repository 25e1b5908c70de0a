/*
 * Checks the API settings and builds an ApiClient. It trims the base URL and the key, strips
 * trailing slashes, accepts https or loopback-only http, and attaches a fresh libcurl handle.
 * base_url_allowed needs both the text prefix and the host that libcurl parses to name a loopback
 * host. apply_api_auth adds the key header and marks the request invalid when the key holds a
 * control character, and send refuses such a request before any transfer.
 */
#include "api/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "core/error.h"

namespace tessary::api {
namespace {

// An all-whitespace string gives an empty view; otherwise both ends lose the six ASCII whitespace
// characters.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char cast keeps bytes above 127 from reaching tolower as negative values, which
  // would be undefined.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of an http URL as libcurl parses it, lower-cased, without IPv6 brackets.
std::optional<std::string> parsed_http_host(std::string_view url) {
  struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return std::nullopt;
  std::string text(url);
  // Text that libcurl cannot parse as a URL with a scheme gives nullopt; the scheme and host are
  // then read back from libcurl's parse.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  std::optional<std::string> out;
  // Only the http scheme yields a host; any other scheme, or a failed read of either part, leaves
  // nullopt.
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && lower(scheme) == "http") {
    std::string h = lower(host);
    // libcurl returns IPv6 hosts in brackets, so "[::1]" becomes "::1" for the comparison in
    // base_url_allowed.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    out = h;
  }
  // curl_free accepts null, so both are released even when a read failed.
  curl_free(scheme);
  curl_free(host);
  return out;
}

}  // namespace

bool base_url_allowed(std::string_view cleaned) {
  const std::string l = lower(cleaned);
  if (l.starts_with("https://")) return true;
  // Plain HTTP only to this machine: the text must start like a loopback URL and the
  // parsed host must be one, which refuses "http://localhost.example.org" and
  // "http://localhost@example.org".
  constexpr std::array<std::string_view, 3> kPrefixes = {"http://localhost", "http://127.0.0.1",
                                                         "http://[::1]"};
  if (std::none_of(kPrefixes.begin(), kPrefixes.end(),
                   [&](std::string_view p) { return l.starts_with(p); })) {
    return false;
  }
  auto host = parsed_http_host(cleaned);
  return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "::1");
}

ApiClient make_api_client(const std::optional<std::string>& base_url,
                          const std::optional<std::string>& api_key) {
  // A missing setting and a blank one get the same message; the key is checked only after the URL.
  if (!base_url || trim(*base_url).empty()) {
    throw Error("VPS Base URL not configured — set it in Settings");
  }
  if (!api_key || trim(*api_key).empty()) {
    throw Error("VPS API key not configured — paste your API key in Settings");
  }
  std::string_view cleaned = trim(*base_url);
  while (!cleaned.empty() && cleaned.back() == '/') cleaned.remove_suffix(1);
  if (!base_url_allowed(cleaned)) {
    throw Error(fmt::format(
        "VPS Base URL must use https:// (got '{}'). Update it in Settings — it should be {}.",
        cleaned, kDefaultBaseUrl));
  }
  ApiClient client;
  client.base_url = std::string(cleaned);
  // Only the ends of the key are trimmed; characters inside it are kept and checked per request by
  // apply_api_auth.
  client.api_key = std::string(trim(*api_key));
  try {
    // Each client gets its own handle, and with it its own transfer lock.
    client.http = new_http_handle();
  } catch (const std::exception& e) {
    throw Error::wrap("building HTTP client", e);
  }
  return client;
}

Request apply_api_auth(Request request, const ApiClient& client) {
  for (unsigned char c : client.api_key) {
    // Control characters other than tab, and DEL, cannot go into a header line. The header is
    // still added, and the flag makes send throw a Builder error before it connects.
    if ((c < 32 && c != '\t') || c == 127) request.invalid = true;
  }
  // Appended, not replaced: a request that already carries this header ends up with two.
  request.headers.emplace_back(std::string(kApiKeyHeader), client.api_key);
  return request;
}

}  // namespace tessary::api
