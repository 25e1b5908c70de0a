// FTP servers on 127.0.0.1 for tests, started and stopped by the test itself: vsftpd with
// a configuration of the test's own, and pyftpdlib servers scripted through options
// (tests/support/scripted_ftp_server.py). Certificates are made with the openssl tool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace tessary::testing {

// A port that was free on `address` a moment ago.
int free_port(const char* address = "127.0.0.1");

struct CertFiles {
  std::filesystem::path cert, key;
};

// A certificate authority of the test's own, kept in `dir`.
class TestCa {
 public:
  explicit TestCa(std::filesystem::path dir);
  const std::filesystem::path& cert() const { return cert_; }

  // A server certificate this CA signs; `alt_names` is a subjectAltName value such as
  // "IP:127.0.0.1,DNS:localhost". A negative `days` gives one that has already expired.
  CertFiles issue(const std::string& file_stem, const std::string& alt_names, int days = 2) const;
  // A self-signed server certificate for the same kind of names (no CA vouches for it).
  CertFiles self_signed(const std::string& file_stem, const std::string& alt_names) const;

 private:
  std::filesystem::path dir_, cert_, key_;
};

// Points SSL_CERT_FILE at `ca_cert` while it lives: OpenSSL's default verify paths, which
// the FTP client uses, then trust the test's CA.
class TrustedCa {
 public:
  explicit TrustedCa(const std::filesystem::path& ca_cert);
  ~TrustedCa();
  TrustedCa(const TrustedCa&) = delete;
  TrustedCa& operator=(const TrustedCa&) = delete;

 private:
  std::optional<std::string> old_;
};

// vsftpd serving anonymous uploads into upload_dir() ("/upload" on the server). With
// `tls`, login and data must use TLS, sessions must be reused on data connections and
// TLS data must end with close_notify.
class VsftpdServer {
 public:
  VsftpdServer(const std::filesystem::path& dir, const CertFiles* tls);
  int port() const { return port_; }
  const std::filesystem::path& upload_dir() const { return upload_; }
  static constexpr const char* kUser = "anonymous";

 private:
  std::filesystem::path upload_;
  int port_ = 0;
  std::optional<platform::Child> child_;
};

// A pyftpdlib server with the options that scripted_ftp_server.py documents; "root" is
// required, "log" defaults to a file beside it. User "alice" unless options say otherwise.
class ScriptedFtpServer {
 public:
  explicit ScriptedFtpServer(nlohmann::json options);
  int port() const { return port_; }
  // The command lines the server received so far (PASS masked).
  std::string command_log() const;

 private:
  std::filesystem::path log_;
  int port_ = 0;
  std::optional<platform::Child> child_;
};

}  // namespace tessary::testing
