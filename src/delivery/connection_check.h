// The connection test of an FTP destination: log in, NOOP, QUIT.
//
// Blocking network work for the blocking pool. It takes copies of the values it needs and
// never touches the database. The password goes only to the client's PASS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "delivery/ftp/client.h"

namespace tessary::delivery {

struct ConnectionSettings {
  std::string host;
  std::int64_t port = 21;
  std::string username;
  std::string password;
  bool secure = false;
};

// Nothing when the server accepted the login and answered NOOP; otherwise the failure's
// outermost message: "host is empty" (blank host), the client's connect or login message,
// or "NOOP failed".
std::optional<std::string> check_connection(const ConnectionSettings& s,
                                            const ftp::FtpTimeouts& timeouts = {});

}  // namespace tessary::delivery
