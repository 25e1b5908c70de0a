// Leagues, teams and players of the captioning product, fetched through the maker's API
// server (GET <base>/api/local/v1/lorv/{leagues,teams,roster}). Read only: nothing is
// stored and nothing kept between calls; the answers come back exactly as the server sent
// them (order, duplicates and values unchanged).
//
// The response must have exactly the expected shape: the list key present, texts where
// texts belong (a jersey number sent as a JSON number is refused: jersey numbers are text,
// "07" included), one JSON value with nothing but white space after it, valid UTF-8.
// Keys the shape doesn't name are ignored. The body is read as raw bytes and capped.
//
// Failures (tessary::Error):
//   "VPS request failed: <kind> for url (<url with query>): <detail>"  no answer head
//   "VPS returned <code> <reason>: <url without query>"                status outside 2xx
//   "parse failed: request or response body error for url (<url>): <detail>"
//   "parse failed: error decoding response body"                       not the shape
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.h"
#include "ipc/payload.h"

namespace tessary::rosters {

inline constexpr std::string_view kLorvLeaguesPath = "/api/local/v1/lorv/leagues";
inline constexpr std::string_view kLorvTeamsPath = "/api/local/v1/lorv/teams";
inline constexpr std::string_view kLorvRosterPath = "/api/local/v1/lorv/roster";

// The largest response body read; the lists are far smaller.
inline constexpr std::size_t kLorvMaxBody = std::size_t{32} << 20;

// application/x-www-form-urlencoded (WHATWG): A-Z a-z 0-9 and "*-._" kept, a space as
// "+", every other byte as "%XX" in upper case.
std::string form_urlencode(std::string_view text);

// "k1=v1&k2=v2", each side form-urlencoded.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// [{value, label}] from {"leagues": [...]}.
ipc::Json fetch_lorv_leagues(const api::ApiClient& client);
// [string] from {"teams": [...]}; query league=<league>.
ipc::Json fetch_lorv_teams(const api::ApiClient& client, const std::string& league);
// [{jersey, name, position, team, conf, league}] from {"roster": [...]}; query
// league=<league>&teams=<teams joined with ",">. The join doesn't escape a "," inside a
// team name: the server splits the list on ",", as its protocol has it.
ipc::Json fetch_lorv_roster(const api::ApiClient& client, const std::string& league,
                            const std::vector<std::string>& teams);

}  // namespace tessary::rosters
