// The health check of the maker's API server, and the command that runs it.
#pragma once

#include <string>

#include "api/client.h"
#include "dispatcher.h"

namespace tessary::api {

inline constexpr std::string_view kHealthPath = "/api/local/v1/health";

// GET <base>/api/local/v1/health with the key: the body of a 2xx answer, unchanged.
// Throws "calling /api/local/v1/health" when no answer arrives and "VPS health check
// returned {status}: {body}" for any other status.
std::string vps_health(const ApiClient& client);

}  // namespace tessary::api

namespace tessary {

// processing_vps_health
void register_api_commands(CommandTable& table);

}  // namespace tessary
