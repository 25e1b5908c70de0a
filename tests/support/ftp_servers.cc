/*
 * Makes the test's certificates and starts its FTP servers by running outside programs: openssl
 * for a CA and server certificates, vsftpd with a configuration written here, and a Python script
 * that reports its port on its first output line. free_port picks ports for vsftpd; the script
 * picks and prints its own. Each server constructor returns only once its server is reachable, and
 * throws std::runtime_error otherwise. TrustedCa changes the process-wide SSL_CERT_FILE for its
 * lifetime and then puts back the earlier value, or removes the variable if it was unset.
 */
#include "support/ftp_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tessary::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs a command with a 30 s limit and throws with its first two words and standard error if it
// fails. argv must hold at least two elements.
void run(const std::vector<std::string>& argv) {
  const auto result = platform::run_process(argv, {}, {}, std::chrono::milliseconds(30'000));
  if (!result.success()) {
    throw std::runtime_error("failed: " + argv[0] + " " + argv[1] + ": " + result.err);
  }
}

// One connect attempt to the port on loopback. If socket() fails, connect on -1 fails too, so the
// result is false.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// sin_port stays zero, so bind makes the kernel choose a port, and getsockname reads it back.
// Closing the socket frees the port, so another process may take it before the caller binds it.
int free_port(const char* address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The CA key is unencrypted P-256 (-nodes), valid two days. It is marked as a CA allowed to sign
// certificates and CRLs.
TestCa::TestCa(fs::path dir) : dir_(std::move(dir)), cert_(dir_ / "ca.pem"), key_(dir_ / "ca.key") {
  run({"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       key_.string(),
       "-out",
       cert_.string(),
       "-days",
       "2",
       "-subj",
       "/CN=Tessary Test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"});
}

// x509 -req takes extensions only from a file, so subjectAltName is written to <stem>.ext first. A
// key and CSR are then made, and the CA signs the CSR. Reusing a stem overwrites that stem's
// files.
CertFiles TestCa::issue(const std::string& file_stem, const std::string& alt_names,
                        int days) const {
  const CertFiles out{dir_ / (file_stem + ".pem"), dir_ / (file_stem + ".key")};
  const fs::path csr = dir_ / (file_stem + ".csr"), ext = dir_ / (file_stem + ".ext");
  std::ofstream(ext) << "subjectAltName=" << alt_names << "\n";
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", out.key.string(), "-out", csr.string(), "-subj", "/CN=" + file_stem});
  run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", cert_.string(), "-CAkey",
       key_.string(), "-CAcreateserial", "-out", out.cert.string(), "-days", std::to_string(days),
       "-extfile", ext.string()});
  return out;
}

// One req -x509 call makes the key and the certificate, with the names added through -addext.
CertFiles TestCa::self_signed(const std::string& file_stem, const std::string& alt_names) const {
  const CertFiles out{dir_ / (file_stem + ".pem"), dir_ / (file_stem + ".key")};
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", out.key.string(), "-out", out.cert.string(), "-days", "2", "-subj",
       "/CN=" + file_stem, "-addext", "subjectAltName=" + alt_names});
  return out;
}

// old_ is filled only when the variable exists, so the destructor can tell restoring from
// unsetting.
TrustedCa::TrustedCa(const fs::path& ca_cert) {
  if (const char* old = ::getenv("SSL_CERT_FILE")) old_ = old;
  ::setenv("SSL_CERT_FILE", ca_cert.c_str(), 1);
}

TrustedCa::~TrustedCa() {
  if (old_) {
    ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

// Modes are 0711 on `dir` and on the empty folder, and 0755 on the root. The root stays
// unwritable, and others can pass through each folder. The chown to the "ftp" user needs
// privileges; without them it throws.
VsftpdServer::VsftpdServer(const fs::path& dir, const CertFiles* tls) {
  // vsftpd changes root into the anonymous folder, which must not be writable; uploads go
  // into a folder owned by its unprivileged "ftp" user.
  const fs::path root = dir / "vsftpd-root", empty = dir / "vsftpd-empty";
  upload_ = root / "upload";
  fs::create_directories(upload_);
  fs::create_directories(empty);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(empty, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const passwd* ftp_user = ::getpwnam("ftp");
  if (ftp_user == nullptr) throw std::runtime_error("vsftpd's user \"ftp\" is missing");
  if (::chown(upload_.c_str(), ftp_user->pw_uid, ftp_user->pw_gid) != 0) {
    throw std::runtime_error("chown of the upload folder failed");
  }

  // The control port and the first passive port each come from free_port. The passive range goes
  // 40 ports above that first port, and only the first port was checked.
  port_ = free_port();
  const int passive = free_port();
  const fs::path conf = dir / "vsftpd.conf";
  std::ofstream out(conf);
  out << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_
      << "\nbackground=NO\n"
         "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=NO\nwrite_enable=YES\n"
         "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_umask=022\n"
      << "anon_root=" << root.string() << "\nsecure_chroot_dir=" << empty.string() << "\n"
      << "pasv_enable=YES\npasv_min_port=" << passive << "\npasv_max_port=" << passive + 40
      << "\n"
         "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
         "xferlog_enable=YES\nlog_ftp_protocol=YES\n"
      << "vsftpd_log_file=" << (dir / "vsftpd.log").string() << "\n";
  // With TLS, anonymous login and data both require TLS, using the given certificate and key.
  if (tls != nullptr) {
    out << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
           "force_anon_data_ssl=YES\nssl_ciphers=HIGH\nrequire_ssl_reuse=YES\n"
           "strict_ssl_read_eof=YES\n"
        << "rsa_cert_file=" << tls->cert.string() << "\nrsa_private_key_file=" << tls->key.string()
        << "\n";
  }
  // Closing flushes the configuration before vsftpd reads it.
  out.close();
  child_.emplace(platform::Child::spawn({"/usr/sbin/vsftpd", conf.string()}));
  // Polls up to 500 times at 10 ms, about 5 s, then makes one last check.
  for (int i = 0; i < 500 && !accepts_connections(port_); ++i) std::this_thread::sleep_for(10ms);
  if (!accepts_connections(port_)) throw std::runtime_error("vsftpd did not start");
}

// The default log goes in the folder holding "root". Its name carries the pid and a steady-clock
// count, so servers started in turn or in parallel get different logs.
ScriptedFtpServer::ScriptedFtpServer(nlohmann::json options) {
  if (!options.contains("log")) {
    options["log"] =
        (fs::path(options.at("root").get<std::string>()).parent_path() /
         ("ftp-commands-" + std::to_string(::getpid()) + "-" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".log"))
            .string();
  }
  log_ = options["log"].get<std::string>();
  const std::string script =
      std::string(TESSARY_SOURCE_DIR) + "/tests/support/scripted_ftp_server.py";
  child_.emplace(platform::Child::spawn({"/usr/bin/python3", script, options.dump()}));
  const auto line = child_->read_line(std::chrono::milliseconds(15'000));
  // rfind(…, 0) == 0 checks the prefix. A timeout or any other first line means the script did not
  // start, and the error includes the line it got.
  if (!line || line->rfind("PORT ", 0) != 0) {
    throw std::runtime_error("the scripted FTP server did not start: " + line.value_or(""));
  }
  // Skips the five characters of "PORT ".
  port_ = std::stoi(line->substr(5));
}

// Reads the whole log again on each call; a log not yet created gives an empty string.
std::string ScriptedFtpServer::command_log() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tessary::testing
