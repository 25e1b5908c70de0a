// The FTP client against real servers on 127.0.0.1: vsftpd (plain and FTPS with session
// reuse required) and pyftpdlib servers scripted into the odd behaviours.
#include "delivery/ftp/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/log.h"
#include "support/ftp_servers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tessary::delivery::ftp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessary::testing::CertFiles;
using tessary::testing::ScriptedFtpServer;
using tessary::testing::TempDir;
using tessary::testing::TestCa;
using tessary::testing::TrustedCa;
using tessary::testing::VsftpdServer;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests check that this value never appears in the trace or in any error chain. A distinctive
// string keeps that check from matching by chance.
constexpr const char* kPassword = "pw-Zq81-never-shown";
constexpr const char* kUser = "alice";

// Reads the whole file in binary mode so the comparisons are exact bytes, NULs included. A file
// that cannot be opened yields an empty string.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Seeded Mersenne Twister bytes: the same seed always gives the same content, so a failing size
// reproduces. Each byte is the low 8 bits of one draw and may be NUL.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Every wait is 2 s, so failing cases end quickly. Single tests shorten individual fields further.
FtpTimeouts short_timeouts() {
  FtpTimeouts t;
  t.connect = t.greeting = t.control_read = t.control_write = t.data_connect = t.data_write = 2s;
  return t;
}

// Every test runs with the client's protocol trace captured at trace level; no captured
// line and no failure text may ever hold the password.
class FtpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log::install_with_filter("tessary_desktop_lib::ftp::client=trace");
    dir_ = new TempDir();
    ca_ = new TestCa(dir_->path());
    trusted_ = new TrustedCa(ca_->cert());
    good_ = new CertFiles(ca_->issue("server", "IP:127.0.0.1,DNS:localhost"));
  }
  // ca_ lives in dir_'s directory, so dir_ is deleted last.
  static void TearDownTestSuite() {
    delete trusted_;
    delete good_;
    delete ca_;
    delete dir_;
  }
  // Runs after every test: nothing captured from the client's log target may contain the password.
  void TearDown() override { EXPECT_THAT(capture_.text(), Not(HasSubstr(kPassword))); }

  // The failure `op` raises; its whole chain must not hold the password.
  Error failure_of(const std::function<void()>& op) {
    try {
      op();
    } catch (const Error& e) {
      EXPECT_THAT(e.full(), Not(HasSubstr(kPassword)));
      return e;
    }
    // An op that returns normally is a test failure. A placeholder Error is still returned so the
    // caller's expectations can run.
    ADD_FAILURE() << "no failure";
    return Error("no failure");
  }

  // Options for a ScriptedFtpServer serving temp_/served with the test login. Other keys from the
  // caller are kept, and the folder is created so tests can read uploads back from it.
  nlohmann::json scripted(nlohmann::json options = nlohmann::json::object()) {
    const fs::path root = temp_ / "served";
    fs::create_directories(root);
    options["root"] = root.string();
    options["user"] = kUser;
    options["password"] = kPassword;
    return options;
  }
  // Adds the certificate and key paths to a TLS option set, keeping any version limits already in
  // it.
  nlohmann::json with_tls(nlohmann::json tls, const CertFiles& cert) {
    tls["cert"] = cert.cert.string();
    tls["key"] = cert.key.string();
    return tls;
  }

  // Static so the CA and the certificate issued at suite start outlive each test. temp_ and
  // capture_ are fresh for every test.
  static TempDir* dir_;
  static TestCa* ca_;
  static TrustedCa* trusted_;
  static CertFiles* good_;
  TempDir temp_;
  tessary::testing::LogCapture capture_{"tessary_desktop_lib::ftp::client"};
};

TempDir* FtpClientTest::dir_ = nullptr;
TestCa* FtpClientTest::ca_ = nullptr;
TrustedCa* FtpClientTest::trusted_ = nullptr;
CertFiles* FtpClientTest::good_ = nullptr;

// The whole operation set against vsftpd, plain and with TLS required for login and data
// (session reuse and close_notify enforced by the server).
TEST_F(FtpClientTest, VsftpdStoresFilesBuffersAndEmptyFilesPlainAndSecure) {
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "FTPS" : "FTP");
    TempDir dir;
    VsftpdServer server(dir.path(), secure ? good_ : nullptr);
    // 300 KiB + 17 spans several 64 KiB pieces and ends in a partial one.
    const std::string photo = random_bytes(300 * 1024 + 17, 7);
    const fs::path local = temp_ / "photo.jpg";
    std::ofstream(local, std::ios::binary) << photo;
    const fs::path empty = temp_ / "empty.jpg";
    // Opening and flushing creates a zero-length file.
    std::ofstream(empty, std::ios::binary).flush();

    FtpConnection conn =
        ftp_connect("127.0.0.1", server.port(), VsftpdServer::kUser, kPassword, secure);
    EXPECT_EQ(conn.secure(), secure);
    ftp_cwd(conn, "upload");
    ftp_mkdir(conn, "batch");
    ftp_cwd(conn, "batch");
    // ftp_store returns the number of bytes sent, which must equal the file's size.
    EXPECT_EQ(ftp_store(conn, "photo.jpg", local.string()), photo.size());
    EXPECT_EQ(ftp_store_bytes(conn, "resized.jpg", photo.substr(0, 12345)), 12345u);
    EXPECT_EQ(ftp_store(conn, "empty.jpg", empty.string()), 0u);
    ftp_noop(conn);

    // A missing local file fails before any command; the connection stays usable.
    const Error missing = failure_of([&] { ftp_store(conn, "x.jpg", (temp_ / "nope").string()); });
    EXPECT_EQ(missing.message(), "opening " + (temp_ / "nope").string());
    EXPECT_THAT(missing.full(), HasSubstr("No such file or directory (os error 2)"));
    // A directory passed as the local file fails at the open step just like a missing file, with
    // the same message form.
    const Error not_regular = failure_of([&] { ftp_store(conn, "x.jpg", temp_.path().string()); });
    EXPECT_EQ(not_regular.message(), "opening " + temp_.path().string());
    // A refused CWD reports the server's reply alone.
    const Error cwd = failure_of([&] { ftp_cwd(conn, "no-such-folder"); });
    EXPECT_THAT(cwd.full(), ::testing::StartsWith("550 "));
    ftp_noop(conn);
    // ftp_quit takes the connection by value, so conn is not used after this.
    ftp_quit(std::move(conn));

    const fs::path batch = server.upload_dir() / "batch";
    EXPECT_EQ(file_bytes(batch / "photo.jpg"), photo);
    EXPECT_EQ(file_bytes(batch / "resized.jpg"), photo.substr(0, 12345));
    ASSERT_TRUE(fs::exists(batch / "empty.jpg"));
    EXPECT_EQ(fs::file_size(batch / "empty.jpg"), 0u);
    EXPECT_FALSE(fs::exists(batch / "x.jpg"));
  }
}

// Files are streamed in 64 KiB pieces, and TLS cuts those into 16 KiB records: sizes
// around both boundaries, many uploads on one connection (each FTPS data connection
// resuming a TLS session, as vsftpd insists), every file identical on the server.
TEST_F(FtpClientTest, FilesAroundTheChunkAndRecordSizesArriveWhole) {
  constexpr std::size_t kChunk = 64 * 1024, kRecord = 16 * 1024;
  const std::size_t sizes[] = {1,          kRecord - 1, kRecord,    kRecord + 1,
                               kChunk - 1, kChunk,      kChunk + 1, 3 * kChunk + kRecord + 5};
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "FTPS" : "FTP");
    TempDir dir;
    VsftpdServer server(dir.path(), secure ? good_ : nullptr);
    FtpConnection conn =
        ftp_connect("127.0.0.1", server.port(), VsftpdServer::kUser, kPassword, secure);
    ftp_cwd(conn, "upload");
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const std::string name = fmt::format("f{}.bin", i);
      const fs::path local = temp_ / name;
      // Seeding with the index gives every file different content, so a mix-up between files shows
      // as a mismatch.
      std::ofstream(local, std::ios::binary) << random_bytes(sizes[i], static_cast<unsigned>(i));
      EXPECT_EQ(ftp_store(conn, name, local.string()), sizes[i]) << name;
    }
    ftp_quit(std::move(conn));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const std::string name = fmt::format("f{}.bin", i);
      EXPECT_EQ(file_bytes(server.upload_dir() / name), file_bytes(temp_ / name))
          << name << " of " << sizes[i] << " bytes";
    }
  }
}

TEST_F(FtpClientTest, InfoLineNamesEachStoredFileAndNeverThePassword) {
  ScriptedFtpServer server(scripted());
  FtpConnection conn = ftp_connect("127.0.0.1", server.port(), kUser, kPassword, false);
  ftp_store_bytes(conn, "a.txt", "hello");
  ftp_quit(std::move(conn));
  // The info line names the file and the byte count. The PASS command is traced with its argument
  // masked.
  EXPECT_TRUE(capture_.has_line("info FTP STOR a.txt: 5 bytes sent"));
  EXPECT_TRUE(capture_.has_line("debug > PASS ****"));
  EXPECT_THAT(server.command_log(), HasSubstr("TYPE I\n"));
  // Nothing beyond the commands the client needs.
  for (const char* cmd : {"FEAT", "SYST", "PWD", "EPSV", "PORT", "REST"}) {
    EXPECT_THAT(server.command_log(), Not(HasSubstr(std::string(cmd) + "\n"))) << cmd;
  }
}

TEST_F(FtpClientTest, LoginAndGreetingVariants) {
  struct Case {
    const char* name;
    nlohmann::json options;
    std::string password;
    std::string failure;  // empty: logs in
  };
  const std::vector<Case> cases = {
      {"USER answered 230", {{"user_230", true}}, kPassword, ""},
      {"multi-line greeting",
       {{"greeting_lines", {"Welcome", "220 is not the end here", "  indented", "ready"}}},
       kPassword,
       ""},
      {"wrong password", {}, "not-the-password", "FTP login failed (check user / password)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer server(scripted(c.options));
    if (c.failure.empty()) {
      FtpConnection conn = ftp_connect("127.0.0.1", server.port(), kUser, c.password, false);
      ftp_noop(conn);
      ftp_quit(std::move(conn));
    } else {
      const Error e = failure_of([&] {
        // Short timeouts keep the case quick even if the client waits after the rejection.
        ftp_connect("127.0.0.1", server.port(), kUser, c.password, false, short_timeouts());
      });
      EXPECT_EQ(e.message(), c.failure);
      // The outer message is fixed, and the server's 530 reply is kept in the chain below it.
      EXPECT_THAT(e.full(), HasSubstr("530"));
    }
    if (c.options.contains("user_230")) {
      EXPECT_THAT(server.command_log(), Not(HasSubstr("PASS")));
    }
  }
}

// A server cannot make the client buffer without end: reply lines and line counts are
// bounded, and a broken reply fails the connect.
TEST_F(FtpClientTest, OversizedOrMalformedGreetingsFail) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"overlong line", {std::string(9000, 'x'), "ready"}, "longer than 8192 bytes"},
      {"too many lines", std::vector<std::string>(150, "more"), "longer than 100 lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer server(scripted({{"greeting_lines", c.lines}}));
    const Error e = failure_of([&] {
      ftp_connect("127.0.0.1", server.port(), kUser, kPassword, false, short_timeouts());
    });
    // The outer message names the address, and the specific limit appears only in the chain.
    EXPECT_EQ(e.message(), "connecting to 127.0.0.1:" + std::to_string(server.port()));
    EXPECT_THAT(e.full(), HasSubstr(c.cause));
  }
}

TEST_F(FtpClientTest, TlsServersThatMustBeRefused) {
  const CertFiles self_signed = ca_->self_signed("selfsigned", "IP:127.0.0.1,DNS:localhost");
  const CertFiles expired = ca_->issue("expired", "IP:127.0.0.1,DNS:localhost", -1);
  const CertFiles other_host = ca_->issue("otherhost", "DNS:other.example,IP:127.0.0.2");
  struct Case {
    const char* name;
    nlohmann::json tls;  // null: a plain server, which refuses AUTH TLS
    std::string cause;
    std::string host = "127.0.0.1";
  };
  // Every case must end in the same handshake failure. Without TLS options the server answers AUTH
  // TLS with 500.
  const std::vector<Case> cases = {
      {"AUTH TLS refused", nullptr, "500 "},
      {"self-signed", with_tls({}, self_signed), "certificate"},
      {"expired", with_tls({}, expired), "expired"},
      {"wrong address", with_tls({}, other_host), "certificate"},
      {"wrong name", with_tls({}, other_host), "certificate", "localhost"},
      {"TLS 1.1 only", with_tls({{"max", "1.1"}, {"seclevel0", true}}, *good_), "version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json options = scripted();
    if (!c.tls.is_null()) options["tls"] = c.tls;
    ScriptedFtpServer server(options);
    const Error e = failure_of(
        [&] { ftp_connect(c.host, server.port(), kUser, kPassword, true, short_timeouts()); });
    EXPECT_EQ(e.message(), "FTPS/TLS handshake failed");
    EXPECT_THAT(e.full(), HasSubstr(c.cause));
    // The login never happens over a connection that failed its checks.
    EXPECT_THAT(server.command_log(), Not(HasSubstr("USER")));
  }
}

TEST_F(FtpClientTest, TlsVersionsAndHostNamesThatWork) {
  struct Case {
    const char* name;
    nlohmann::json tls;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"TLS 1.2 only", {{"max", "1.2"}}, "127.0.0.1"},
      {"TLS 1.3", {{"min", "1.3"}}, "127.0.0.1"},
      {"host name with SNI", {}, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json options = scripted();
    options["tls"] = with_tls(c.tls, *good_);
    ScriptedFtpServer server(options);
    FtpConnection conn =
        ftp_connect(c.host, server.port(), kUser, kPassword, true, short_timeouts());
    EXPECT_TRUE(conn.secure());
    const std::string data = random_bytes(100'000, 3);
    // The name is the first three letters of the case: both TLS cases write TLS.bin into the same
    // served folder. Each case checks its copy before the next one overwrites it.
    EXPECT_EQ(ftp_store_bytes(conn, std::string(c.name).substr(0, 3) + ".bin", data), data.size());
    ftp_quit(std::move(conn));
    EXPECT_EQ(file_bytes(temp_ / "served" / (std::string(c.name).substr(0, 3) + ".bin")), data);
    // The channel is protected (PBSZ 0, PROT P) before USER is sent, in exactly this order.
    EXPECT_THAT(server.command_log(), HasSubstr("AUTH TLS\nPBSZ 0\nPROT P\nUSER alice\n"));
  }
}

TEST_F(FtpClientTest, RepliesOutsideTheAcceptedCodesFail) {
  // The MKD, NOOP and STOR replies here are all codes the client does not accept for those
  // commands. The error is then the reply itself, prefixed only for STOR.
  ScriptedFtpServer server(scripted({{"mkd_reply", "250 made it anyway"},
                                     {"noop_reply", "202 Command not implemented"},
                                     {"stor_reply", {{"full.bin", "452 Insufficient storage"}}}}));
  FtpConnection conn = ftp_connect("127.0.0.1", server.port(), kUser, kPassword, false);
  EXPECT_EQ(failure_of([&] { ftp_mkdir(conn, "new"); }).full(), "250 made it anyway");
  EXPECT_EQ(failure_of([&] { ftp_noop(conn); }).full(), "202 Command not implemented");
  const Error full = failure_of([&] { ftp_store_bytes(conn, "full.bin", "abc"); });
  EXPECT_EQ(full.full(), "STOR full.bin: 452 Insufficient storage");
  // A refused store leaves the connection usable: the next one goes through.
  EXPECT_EQ(ftp_store_bytes(conn, "next.bin", "abc"), 3u);
  EXPECT_FALSE(conn.broken());
  ftp_quit(std::move(conn));
  EXPECT_EQ(file_bytes(temp_ / "served" / "next.bin"), "abc");
}

// A 227 naming another address: the data goes to the control connection's address, and a
// listener on the named address sees nothing.
TEST_F(FtpClientTest, PassiveReplyAddressIsNotFollowed) {
  const int passive = tessary::testing::free_port();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(passive));
  ::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  ScriptedFtpServer server(scripted({{"masquerade", "127.0.0.2"}, {"passive_port", passive}}));
  FtpConnection conn = ftp_connect("127.0.0.1", server.port(), kUser, kPassword, false);
  // 27 is the length of "through the control address".
  EXPECT_EQ(ftp_store_bytes(conn, "routed.bin", "through the control address"), 27u);
  ftp_quit(std::move(conn));
  EXPECT_EQ(file_bytes(temp_ / "served" / "routed.bin"), "through the control address");
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);  // nobody connected
  ::close(listener);
}

TEST_F(FtpClientTest, LineBreaksAndNulInArgumentsAreRefusedBeforeSending) {
  ScriptedFtpServer server(scripted());
  FtpConnection conn = ftp_connect("127.0.0.1", server.port(), kUser, kPassword, false);
  // The CRLF would smuggle a second command, DELE, after the STOR.
  const std::string injected = "a.jpg\r\nDELE x";
  const fs::path local = temp_ / "ok.jpg";
  std::ofstream(local) << "jpeg";
  struct Case {
    const char* name;
    std::function<void()> op;
    std::string outer;  // empty: the cause stands alone
  };
  // STOR errors wrap the cause in "STOR name", connect errors wrap it in the login failure, and
  // CWD and MKD report the cause alone. The mkdir name is built with an explicit length of 10 so
  // the NUL stays in the string.
  const std::vector<Case> cases = {
      {"stored name", [&] { ftp_store_bytes(conn, injected, "abc"); }, "STOR " + injected},
      {"stored file name", [&] { ftp_store(conn, "b.jpg\nDELE x", local.string()); },
       "STOR b.jpg\nDELE x"},
      {"cwd", [&] { ftp_cwd(conn, "dir\nDELE x"); }, ""},
      {"mkdir", [&] { ftp_mkdir(conn, std::string("dir\0DELE x", 10)); }, ""},
      {"user",
       [&] { ftp_connect("127.0.0.1", server.port(), "alice\r\nDELE x", kPassword, false); },
       "FTP login failed (check user / password)"},
      {"password",
       [&] {
         ftp_connect("127.0.0.1", server.port(), kUser, std::string(kPassword) + "\n", false);
       },
       "FTP login failed (check user / password)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = failure_of(c.op);
    if (c.outer.empty()) {
      EXPECT_EQ(e.full(), "line break or NUL in FTP argument");
    } else {
      EXPECT_EQ(e.message(), c.outer);
    }
  }
  // Refusing an argument does not break the connection.
  ftp_noop(conn);
  EXPECT_FALSE(conn.broken());
  ftp_quit(std::move(conn));
  EXPECT_THAT(server.command_log(), Not(HasSubstr("DELE")));
  // Not even the STOR prefix reached the server, so both bad names were refused before anything
  // was written.
  EXPECT_THAT(server.command_log(), Not(HasSubstr("STOR")));
}

TEST_F(FtpClientTest, ConnectFailuresNameTheAddressAsGiven) {
  ScriptedFtpServer server(scripted());
  struct Case {
    const char* name;
    std::string host;
    std::int64_t port;
  };
  // 65536 + port would wrap to the live server's port if cut to 16 bits, so only a range check
  // makes it fail. The spaces around the host are not trimmed, and the message repeats the host
  // exactly as given.
  const std::vector<Case> cases = {
      {"port beyond 65535", "127.0.0.1", 65536 + server.port()},
      {"negative port", "127.0.0.1", -21},
      {"nothing listening", "127.0.0.1", tessary::testing::free_port()},
      {"host with surrounding spaces", " 127.0.0.1 ", server.port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e =
        failure_of([&] { ftp_connect(c.host, c.port, kUser, kPassword, false, short_timeouts()); });
    EXPECT_EQ(e.message(), "connecting to " + c.host + ":" + std::to_string(c.port));
  }
}

// Every network wait ends within its bound; a time-out breaks the connection so that the
// next operation fails at once instead of waiting again.
TEST_F(FtpClientTest, SilentServersFailWithinTheBound) {
  // A listener that accepts in the kernel but never greets.
  const int port = tessary::testing::free_port();
  // Listening without ever calling accept: the kernel completes the TCP handshake, so connect
  // succeeds but no greeting ever comes.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  FtpTimeouts t = short_timeouts();
  t.greeting = 1s;
  auto start = std::chrono::steady_clock::now();
  const Error greeting =
      failure_of([&] { ftp_connect("127.0.0.1", port, kUser, kPassword, false, t); });
  // The 1 s greeting bound shows up as "timed out after 1000 ms". 3 s leaves slack over that
  // bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(greeting.message(), "connecting to 127.0.0.1:" + std::to_string(port));
  EXPECT_THAT(greeting.full(), HasSubstr("timed out after 1000 ms"));
  ::close(silent);

  // A server that stops reading and answering part-way through an upload.
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "FTPS" : "FTP");
    // The server stops reading after the first byte of the upload.
    nlohmann::json options = scripted({{"stall_after_bytes", 1}});
    if (secure) options["tls"] = with_tls({}, *good_);
    ScriptedFtpServer server(options);
    t.data_write = 1s;
    FtpConnection conn = ftp_connect("127.0.0.1", server.port(), kUser, kPassword, secure, t);
    // 64 MiB cannot fit in the socket buffers, so a write blocks and the 1 s data_write bound is
    // what ends it.
    const std::string big(64 << 20, 'x');  // more than the socket buffers hold
    start = std::chrono::steady_clock::now();
    const Error stalled = failure_of([&] { ftp_store_bytes(conn, "big.bin", big); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(stalled.message(), "STOR big.bin");
    EXPECT_THAT(stalled.full(), HasSubstr("timed out"));
    EXPECT_TRUE(conn.broken());
    start = std::chrono::steady_clock::now();
    const Error next = failure_of([&] { ftp_noop(conn); });
    // Once the connection is broken, the next call fails within 100 ms without waiting on the
    // network again.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_THAT(next.full(), HasSubstr("broken"));
  }
}

TEST_F(FtpClientTest, ServerDroppingTheConnectionMidUploadBreaksIt) {
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "FTPS" : "FTP");
    // The server exits after 100000 bytes of a 16 MiB upload, so the client goes on writing into a
    // closed connection.
    nlohmann::json options = scripted({{"exit_after_bytes", 100'000}});
    if (secure) options["tls"] = with_tls({}, *good_);
    ScriptedFtpServer server(options);
    const fs::path local = temp_ / "large.bin";
    std::ofstream(local, std::ios::binary) << random_bytes(16 << 20, 5);
    sigset_t mask_before;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_before), 0);
    FtpConnection conn =
        ftp_connect("127.0.0.1", server.port(), kUser, kPassword, secure, short_timeouts());
    const Error dropped = failure_of([&] { ftp_store(conn, "large.bin", local.string()); });
    // Writing to the closed connection neither ended the process nor left SIGPIPE blocked
    // or pending on this thread.
    sigset_t mask_after, pending;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_after), 0);
    EXPECT_EQ(sigismember(&mask_after, SIGPIPE), sigismember(&mask_before, SIGPIPE));
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    EXPECT_EQ(dropped.message(), "STOR large.bin");
    // The chain holds at least the outer STOR message and the cause underneath it.
    EXPECT_GE(dropped.chain().size(), 2u);
    EXPECT_TRUE(conn.broken());
    const auto start = std::chrono::steady_clock::now();
    // On the broken connection the next store fails at once with its own STOR message.
    EXPECT_EQ(failure_of([&] { ftp_store_bytes(conn, "next.bin", "x"); }).message(),
              "STOR next.bin");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    ftp_quit(std::move(conn));  // never fails
  }
}

}  // namespace
}  // namespace tessary::delivery::ftp
