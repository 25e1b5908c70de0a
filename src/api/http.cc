// Requests over libcurl. Redirects are followed here rather than by libcurl, because
// libcurl would send every custom header, the API key included, to whatever host a
// redirect names.
#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "api/client.h"
#include "core/error.h"

namespace tessary::api {

// Shared through shared_ptr by copies of an ApiClient; the easy handle is cleaned up when the last
// copy goes.
struct CurlHandle {
  CURL* curl = nullptr;
  std::mutex mu;  // one transfer at a time on a handle
  ~CurlHandle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

namespace {

// Counts redirects followed, not requests, so a send makes at most 11 transfers.
constexpr int kMaxRedirects = 10;

// Where the body of one hop goes, and when to stop taking it.
struct BodySink {
  CURL* curl = nullptr;
  std::string body;
  std::size_t max_bytes = 0;  // 0: no limit
  bool skip_error_body = false;
  // Set when a chunk was refused for size, so send reports a Body error naming the limit.
  bool over_limit = false;
  // Set when a non-2xx body was refused on purpose, so send treats the aborted transfer as a
  // success with an empty body.
  bool skipped = false;
};

// libcurl write callback, called once per chunk; any return value other than n aborts the transfer
// with a write error.
size_t append_body(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<BodySink*>(target);
  const size_t n = size * count;
  if (sink->skip_error_body) {
    long status = 0;
    // The status is known once the head is in, so the first chunk of a non-2xx answer aborts the
    // transfer; an answer without a body never gets here.
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      sink->skipped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (sink->body.empty() && sink->max_bytes != 0) {
    // A declared length over the limit fails before anything is kept; otherwise room for
    // the whole body is set aside once, so growing never copies it (pages are only
    // touched as the body arrives).
    curl_off_t declared = -1;
    // Stays -1 when the server sent no Content-Length, and then max_bytes is reserved. Example:
    // with a 1 MiB limit, a declared 2 MiB fails here.
    curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > static_cast<curl_off_t>(sink->max_bytes)) {
      sink->over_limit = true;
      return CURL_WRITEFUNC_ERROR;
    }
    sink->body.reserve(declared >= 0 ? static_cast<size_t>(declared) : sink->max_bytes);
  }
  // Also catches bodies with no length, or longer than declared. Example: limit 100 with 60 bytes
  // kept, a 50-byte chunk would make 110, so it fails.
  if (sink->max_bytes != 0 && sink->body.size() + n > sink->max_bytes) {
    sink->over_limit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->body.append(data, n);
  return n;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// scheme://host:port with the default port filled in, lower-cased; empty when unparsable.
std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  // An empty origin makes send withhold the key from every redirect hop.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string out;
  for (auto [part, flags] : {std::pair{CURLUPART_SCHEME, 0u}, std::pair{CURLUPART_HOST, 0u},
                             std::pair{CURLUPART_PORT, unsigned(CURLU_DEFAULT_PORT)}}) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, flags) != CURLUE_OK) return {};
    out += v;
    out += '|';
    curl_free(v);
  }
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Replaces each maximal invalid UTF-8 subpart with U+FFFD.
std::string lossy_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  // Positions past the end read as -1, which no range accepts, so a sequence cut off by the end of
  // the string simply stops counting.
  auto at = [&](size_t k) -> int { return k < s.size() ? static_cast<uint8_t>(s[k]) : -1; };
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  size_t i = 0;
  while (i < s.size()) {
    int c = at(i);
    size_t need = 0;
    // This is the default range for the second byte. The leads E0, ED, F0 and F4 narrow it to
    // leave out overlong forms, surrogates and code points above U+10FFFF.
    int lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (in(c, 0xC2, 0xDF)) {
      need = 1;
    } else if (in(c, 0xE0, 0xEF)) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (in(c, 0xF0, 0xF4)) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t got = 0;
    // The second byte uses the lead-specific range; later bytes use the plain 80..BF.
    if (need > 0 && in(at(i + 1), lo, hi)) {
      got = 1;
      while (got < need && in(at(i + 1 + got), 0x80, 0xBF)) ++got;
    }
    if (need > 0 && got == need) {
      out.append(s, i, need + 1);
    } else {
      out += "\xEF\xBF\xBD";
    }
    // A failed sequence consumes its lead and the valid continuations seen, which gives one U+FFFD
    // per maximal subpart. Example: E2 82 41 becomes U+FFFD followed by "A".
    i += (need > 0 && got == need) ? need + 1 : got + 1;
  }
  return out;
}

}  // namespace

std::shared_ptr<CurlHandle> new_http_handle() {
  // Global init runs once, on the first call. Its result is kept, so after a failure every later
  // call throws the same error.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) throw Error(curl_easy_strerror(global));
  auto handle = std::make_shared<CurlHandle>();
  handle->curl = curl_easy_init();
  // On failure the CurlHandle is destroyed with a null curl, which its destructor skips.
  if (handle->curl == nullptr) throw Error("could not create a libcurl handle");
  return handle;
}

Response send(const ApiClient& client, const Request& request) {
  using Kind = HttpError::Kind;
  if (request.invalid) throw HttpError(Kind::Builder, "failed to parse header value");
  if (!client.http) throw HttpError(Kind::Builder, "no HTTP client");
  // Held for the whole exchange, redirects included, so concurrent sends through copies of one
  // client run one after another.
  std::lock_guard lock(client.http->mu);
  CURL* curl = client.http->curl;
  // One deadline covers all hops; each hop gets only the time that is left.
  const auto deadline = std::chrono::steady_clock::now() + client.request_timeout;
  const std::string first_origin = origin_of(request.url);
  std::string url = request.url;
  bool send_key = true;

  for (int hop = 0;; ++hop) {
    // Reset clears the options of the previous hop or send while keeping libcurl's connection and
    // DNS caches; every option is set again below.
    curl_easy_reset(curl);
    std::unique_ptr<curl_slist, SlistFree> headers;
    for (const auto& [name, value] : request.headers) {
      // On a withheld hop only the API key header is dropped; other custom headers still go to the
      // redirect target.
      if (name == kApiKeyHeader && !send_key) continue;
      // "Name;" is libcurl's form for a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) throw HttpError(Kind::Builder, "out of memory building the request");
      (void)headers.release();
      headers.reset(grown);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Tested before each hop, so a chain of slow redirects fails as Send once the total time is
    // spent.
    if (left.count() <= 0) throw HttpError(Kind::Send, "operation timed out");
    BodySink sink;
    sink.curl = curl;
    sink.max_bytes = request.max_body_bytes;
    sink.skip_error_body = request.skip_error_body;
    // libcurl writes the failure detail here; it stays empty after a success.
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // libcurl copies string options, so the temporary may die at the end of the statement.
    curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(client.connect_timeout.count()));
    // The allowed protocols also limit the redirect targets this loop follows.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Switched off so that libcurl only reports the Location, and this loop decides whether the
    // key goes along.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Stops libcurl from using signals for time-outs, as it needs in multi-threaded programs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // Stays 0 when no response head arrived, which is how the error below tells Send from Body.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A skipped error body counts as a success: its status is returned with an empty body.
    if (rc != CURLE_OK && !sink.skipped) {
      if (sink.over_limit) {
        throw HttpError(Kind::Body,
                        fmt::format("the response body is larger than {} bytes", sink.max_bytes));
      }
      std::string text = error_text[0] != '\0'
                             ? fmt::format("{}: {}", curl_easy_strerror(rc), error_text)
                             : std::string(curl_easy_strerror(rc));
      // A status means the head arrived: what failed was the body.
      throw HttpError(status != 0 ? Kind::Body : Kind::Send, std::move(text));
    }
    char* location = nullptr;
    // libcurl reports the absolute target of a Location header even though it does not follow it.
    // The string belongs to the handle and is copied into url before the next reset.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    // 300, 304 and any redirect without a Location are returned as ordinary responses.
    bool redirect =
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        location != nullptr;
    if (!redirect) {
      // raw_body keeps the bytes as received; otherwise invalid UTF-8 becomes U+FFFD.
      return Response{status, request.raw_body ? std::move(sink.body) : lossy_utf8(sink.body)};
    }
    // With hop starting at 0, a redirect on the eleventh transfer is the one that throws.
    if (hop + 1 > kMaxRedirects) throw HttpError(Kind::Redirect, "too many redirects");
    url = location;
    // Once the key has been withheld from a hop it stays withheld.
    send_key = send_key && !first_origin.empty() && origin_of(url) == first_origin;
  }
}

// Builds the text used in error messages: 404 gives "404 Not Found" and 299 gives "299 <unknown
// status code>".
std::string status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    // clang-format off
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    // clang-format on
    default:
      return fmt::format("{} <unknown status code>", status);
  }
  return fmt::format("{} {}", status, reason);
}

}  // namespace tessary::api
