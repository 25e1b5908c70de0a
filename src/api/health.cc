#include "api/health.h"

#include <fmt/format.h>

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
  if (response.status >= 200 && response.status <= 299) return response.body;
  throw Error(
      fmt::format("VPS health check returned {}: {}", status_text(response.status), response.body));
}

}  // namespace tessary::api
