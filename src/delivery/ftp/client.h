// The FTP client: one blocking control connection to a delivery server, plain FTP or
// explicit FTPS (AUTH TLS before login), with the few operations an upload needs.
//
// Contract:
// - `ftp_connect` resolves the host, connects, reads the 220 greeting, upgrades with
//   `AUTH TLS` / `PBSZ 0` / `PROT P` when secure, logs in (`USER`, `PASS` only when asked
//   with 331) and sends `TYPE I`. Nothing else is ever sent: no FEAT, SYST, PWD, EPSV,
//   PORT or REST. Each command accepts exactly these replies, any other fails it:
//   greeting 220; AUTH TLS 234; PBSZ 0 and PROT P 200; USER 230 or 331; PASS 230;
//   TYPE I 200; CWD 250; MKD 257; PASV 227; STOR 125 or 150, then 226 or 250 once the
//   data is sent; NOOP 200; QUIT 221 (ignored).
// - Data connections are passive (`PASV`) and go to the control connection's peer
//   address with the port the 227 reply names; the address inside the reply is ignored,
//   so a server cannot point an upload at another host.
// - TLS: 1.2 or newer, the chain verified against the system's trusted roots (which
//   honour SSL_CERT_FILE), the certificate checked against the host text (a name or an
//   address literal; SNI for names only). Data connections use the same checks and
//   resume the control connection's TLS session.
// - Every network wait is bounded by `FtpTimeouts`. A time-out or a transport error
//   marks the connection broken: every later operation on it fails at once.
// - An argument holding CR, LF or NUL is refused before anything is sent.
// - The password is sent only in PASS; no log line and no error text holds it.
//
// Failures are tessary::Error chains: the context message ("connecting to {}", "STOR {}",
// ...) above the cause (a socket or TLS error, or the server's unexpected reply).
// `ftp_cwd`, `ftp_mkdir` and `ftp_noop` fail with the cause alone; callers add context.
//
// Blocking code for the blocking pool. A connection belongs to one thread; dropping it
// closes the sockets without sending QUIT.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tessary::delivery::ftp {

struct FtpTimeouts {
  std::chrono::milliseconds connect{30'000};        // per resolved address
  std::chrono::milliseconds greeting{30'000};       // the 220 after connecting
  std::chrono::milliseconds control_read{30'000};   // one whole reply
  std::chrono::milliseconds control_write{60'000};  // without progress
  std::chrono::milliseconds data_connect{30'000};   // the passive connection and its handshake
  std::chrono::milliseconds data_write{60'000};     // without progress
};

class FtpConnection {
 public:
  struct State;
  explicit FtpConnection(std::unique_ptr<State> state);
  FtpConnection(FtpConnection&&) noexcept;
  FtpConnection& operator=(FtpConnection&&) noexcept;
  ~FtpConnection();  // closes without QUIT

  bool secure() const;
  // True once a time-out or transport error left the control connection unusable.
  bool broken() const;
  State& state() { return *state_; }  // for the operations below

 private:
  std::unique_ptr<State> state_;
};

FtpConnection ftp_connect(const std::string& host, std::int64_t port, const std::string& user,
                          const std::string& password, bool secure,
                          const FtpTimeouts& timeouts = {});

// Uploads a local regular file as `remote_name` in the current remote folder; the byte count.
std::uint64_t ftp_store(FtpConnection& conn, const std::string& remote_name,
                        const std::string& local_path);

// Uploads `bytes` as `remote_name`; the buffer's length.
std::uint64_t ftp_store_bytes(FtpConnection& conn, const std::string& remote_name,
                              std::string_view bytes);

void ftp_cwd(FtpConnection& conn, const std::string& path);
void ftp_mkdir(FtpConnection& conn, const std::string& name);
void ftp_noop(FtpConnection& conn);

// Sends QUIT and closes; never fails.
void ftp_quit(FtpConnection&& conn);

}  // namespace tessary::delivery::ftp
