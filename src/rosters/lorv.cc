/*
 * Fetches the three lorv lists with one GET each and checks every body's shape before handing it
 * back. get_body builds the URL and query, adds the client's auth, sends the request and turns
 * transport errors and non-2xx statuses into tessary::Error. list_of parses the body and takes out
 * the named array, and require rejects any element that doesn't fit. Each public fetch runs
 * get_body, then list_of, then its per-element checks, and nothing is kept between calls.
 */
#include "rosters/lorv.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/error.h"

namespace tessary::rosters {
namespace {

using api::HttpError;

// One text for every shape failure, so bad JSON, a missing key and a wrong element type all read
// the same to the user.
constexpr std::string_view kDecodeError = "parse failed: error decoding response body";

std::string_view kind_text(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder:
      return "builder error";
    case HttpError::Kind::Send:
      return "error sending request";
    case HttpError::Kind::Redirect:
      return "error following redirect";
    case HttpError::Kind::Body:
      return "request or response body error";
  }
  // Reached only when `kind` holds a value outside the four enumerators; such an error is then
  // described as a send error.
  return "error sending request";
}

// One GET of `path` with `query` (may be empty); answers the raw body of a 2xx answer.
std::string get_body(const api::ApiClient& client, std::string_view path,
                     const std::string& query) {
  const std::string url = client.url(path);
  api::Request request;
  // With the teams path and query "league=NFL" the request goes to the base URL of that path plus
  // "?league=NFL"; an empty query adds no "?".
  request.url = query.empty() ? url : url + "?" + query;
  request.max_body_bytes = kLorvMaxBody;
  request.raw_body = true;
  request.skip_error_body = true;
  // Auth is applied after the other fields are set, and the request is replaced by the returned
  // value.
  request = api::apply_api_auth(std::move(request), client);
  api::Response response;
  try {
    response = api::send(client, request);
  } catch (const HttpError& e) {
    const std::string described =
        fmt::format("{} for url ({}): {}", kind_text(e.kind()), request.url, e.message());
    // Body-kind failures count as parse failures and all other kinds as request failures; both
    // messages include the full URL with its query.
    if (e.kind() == HttpError::Kind::Body) throw Error("parse failed: " + described);
    throw Error("VPS request failed: " + described);
  }
  if (response.status < 200 || response.status > 299) {
    // Uses `url`, not `request.url`, so a 404 message names the path without its query.
    throw Error(fmt::format("VPS returned {}: {}", api::status_text(response.status), url));
  }
  return std::move(response.body);
}

// The body as one JSON object holding `key` as an array; anything else is a decoding
// failure. nlohmann's parser refuses invalid UTF-8 and anything after the value but
// white space.
ipc::Json list_of(const std::string& body, const char* key) {
  // Without exceptions, a parse failure yields a discarded value, which is mapped to the decoding
  // error like any other bad shape.
  ipc::Json doc = ipc::Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) throw Error(std::string(kDecodeError));
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) throw Error(std::string(kDecodeError));
  return std::move(*it);
}

void require(bool ok) {
  if (!ok) throw Error(std::string(kDecodeError));
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '*' || c == '-' || c == '.' || c == '_';
    if (kept) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble then low nibble: the byte 0x2F ("/") becomes "%2F", so "a b/" encodes as
      // "a+b%2F".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // The "&" goes only between pairs; an empty list gives an empty query.
    if (!out.empty()) out += '&';
    out += form_urlencode(key);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

ipc::Json fetch_lorv_leagues(const api::ApiClient& client) {
  ipc::Json leagues = list_of(get_body(client, kLorvLeaguesPath, ""), "leagues");
  ipc::Json out = ipc::Json::array();
  for (const auto& league : leagues) {
    require(league.is_object());
    auto value = league.find("value");
    auto label = league.find("label");
    require(value != league.end() && value->is_string() && label != league.end() &&
            label->is_string());
    // Only value and label are copied, so other keys the server sends are dropped.
    out.push_back({{"value", *value}, {"label", *label}});
  }
  return out;
}

ipc::Json fetch_lorv_teams(const api::ApiClient& client, const std::string& league) {
  ipc::Json teams =
      list_of(get_body(client, kLorvTeamsPath, form_query({{"league", league}})), "teams");
  for (const auto& team : teams) require(team.is_string());
  return teams;
}

ipc::Json fetch_lorv_roster(const api::ApiClient& client, const std::string& league,
                            const std::vector<std::string>& teams) {
  std::string joined;
  for (std::size_t i = 0; i < teams.size(); ++i) {
    // {"A","B"} joins to "A,B", and form_urlencode then sends the comma as "%2C"; an empty team
    // list sends "teams=".
    if (i > 0) joined += ',';
    joined += teams[i];
  }
  ipc::Json rows = list_of(
      get_body(client, kLorvRosterPath, form_query({{"league", league}, {"teams", joined}})),
      "roster");
  // The result's keys, in this order, each a text or null.
  static constexpr std::array<const char*, 6> kFields = {"jersey", "name", "position",
                                                         "team",   "conf", "league"};
  ipc::Json out = ipc::Json::array();
  for (const auto& row : rows) {
    require(row.is_object());
    ipc::Json item = ipc::Json::object();
    for (const char* field : kFields) {
      auto it = row.find(field);
      // A missing key and an explicit null both become null, while any other non-string value
      // rejects the whole response.
      if (it == row.end() || it->is_null()) {
        item[field] = nullptr;
      } else {
        require(it->is_string());
        item[field] = *it;
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace tessary::rosters
