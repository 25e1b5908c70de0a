/*
 * Sends the health GET, with the key, to the API server and returns a 2xx body unchanged; a failed
 * transfer and a non-2xx answer both become Errors. The registered command builds a fresh client
 * from the settings on every call and runs the request on the blocking pool.
 */
#include "api/health.h"

#include <fmt/format.h>

#include "api/key_setting.h"
#include "core/error.h"

namespace tessary::api {

std::string vps_health(const ApiClient& client) {
  Request request;
  request.url = client.url(kHealthPath);
  Response response;
  try {
    response = send(client, apply_api_auth(std::move(request), client));
  } catch (const std::exception& e) {
    throw Error::wrap("calling /api/local/v1/health", e);
  }
  // send has already followed redirects that have a Location, so any other status reaches this
  // check.
  if (response.status >= 200 && response.status <= 299) return response.body;
  throw Error(
      fmt::format("VPS health check returned {}: {}", status_text(response.status), response.body));
}

}  // namespace tessary::api

namespace tessary {

void register_api_commands(CommandTable& table) {
  table.add("processing_vps_health", [](const Call& c) -> ipc::Json {
    api::ApiClient client = api::api_client(c.db());
    // The request may wait up to its time-out; keep it off the command workers.
    return c.app.pools.blocking([&client] { return api::vps_health(client); });
  });
}

}  // namespace tessary
