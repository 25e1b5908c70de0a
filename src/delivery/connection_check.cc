/*
 * Tests an FTP destination. A blank host fails at once; otherwise the check connects, sends NOOP
 * and quits, and turns the first exception into its message.
 */
#include "delivery/connection_check.h"

#include <exception>

#include "core/utf8.h"

namespace tessary::delivery {

std::optional<std::string> check_connection(const ConnectionSettings& s,
                                            const ftp::FtpTimeouts& timeouts) {
  if (utf8::trim(s.host).empty()) return "host is empty";
  // Held in an optional because the connection can only be built inside the try block.
  std::optional<ftp::FtpConnection> conn;
  try {
    conn.emplace(ftp::ftp_connect(s.host, s.port, s.username, s.password, s.secure, timeouts));
  } catch (const std::exception& e) {
    return e.what();
  }
  try {
    ftp::ftp_noop(*conn);
  } catch (const std::exception&) {
    return "NOOP failed";  // the connection is dropped without QUIT
  }
  // Only reached after a successful NOOP; QUIT takes the connection by move.
  ftp::ftp_quit(std::move(*conn));
  return std::nullopt;
}

}  // namespace tessary::delivery
