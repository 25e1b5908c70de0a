#include "delivery/ftp/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <regex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"

namespace tessary::delivery::ftp {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "tessary_desktop_lib::ftp::client";
constexpr std::size_t kMaxReplyLine = 8 * 1024;  // a hostile server cannot make us buffer more
constexpr int kMaxReplyLines = 100;
// A local file is streamed in reads of this size, each written out in full. Every read
// and every send is a system call, and every send a segment (or TLS records) that the
// server takes in one by one: with 8 KiB pieces an upload of large photos took up to half
// as long again as with these. Never more than this is held of a file.
constexpr std::size_t kFileChunk = 64 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;

std::shared_ptr<spdlog::logger> logger() {
  return log::target(kTarget);
}

// A failure of the connection itself (socket, TLS record layer, time-out, a reply that
// cannot be parsed): after one, the control connection is out of step with the server.
class TransportError : public Error {
 public:
  using Error::Error;
};

Error os_error(int err) {
  return Error(fmt::format("{} (os error {})", std::strerror(err), err));
}
TransportError os_transport_error(int err) {
  return TransportError(fmt::format("{} (os error {})", std::strerror(err), err));
}

void check_argument(std::string_view arg) {
  if (arg.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw Error("line break or NUL in FTP argument");
  }
}

// A reply's text safe to show: control characters replaced, invalid UTF-8 made valid.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return utf8::lossy(out);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslFree>;
using SessionPtr = std::unique_ptr<SSL_SESSION, SslFree>;

// OpenSSL writes to the socket with write(2): a peer that has gone away raises SIGPIPE,
// which would end the process. The signal is blocked on this thread while TLS writes,
// and one it raised is consumed before the mask is restored. Guards nest: only the
// outermost touches the mask, so a whole upload costs four system calls, not four per
// record written.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    if (depth_++ > 0) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (--depth_ > 0) return;
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  static thread_local int depth_;
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};
thread_local int SigpipeBlock::depth_ = 0;

// The OpenSSL error queue and the certificate check's result, as one cause text.
std::string tls_error_text(SSL* ssl, int ret) {
  std::string out;
  const int kind = ssl != nullptr ? SSL_get_error(ssl, ret) : SSL_ERROR_SSL;
  const int saved_errno = errno;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    if (!out.empty()) out += "; ";
    out += buf.data();
  }
  if (ssl != nullptr) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      out += fmt::format("{}certificate check: {}", out.empty() ? "" : "; ",
                         X509_verify_cert_error_string(verify));
    }
  }
  if (out.empty()) {
    if (kind == SSL_ERROR_SYSCALL && saved_errno != 0) {
      out = fmt::format("{} (os error {})", std::strerror(saved_errno), saved_errno);
    } else if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN) {
      out = "the server closed the connection during TLS";
    } else {
      out = fmt::format("TLS error {}", kind);
    }
  }
  return out;
}

// Waits until `fd` is ready for `events` or the deadline passes (a TransportError naming
// the bound and what was awaited).
void wait_ready(int fd, short events, Clock::time_point deadline, milliseconds bound,
                std::string_view what) {
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      throw TransportError(fmt::format("timed out after {} ms {}", bound.count(), what));
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1'000'000)));
    if (r > 0) return;
    if (r < 0 && errno != EINTR) throw os_transport_error(errno);
  }
}

// One socket, optionally wrapped in TLS; non-blocking underneath, every wait bounded.
class Stream {
 public:
  Stream() = default;
  explicit Stream(Fd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  bool open() const { return fd_.get() >= 0; }
  SSL* ssl() const { return ssl_.get(); }

  void start_tls(SSL_CTX* ctx, const std::string& host, SSL_SESSION* resume, void* app_data,
                 milliseconds bound) {
    ssl_.reset(SSL_new(ctx));
    if (!ssl_) throw Error(tls_error_text(nullptr, 0));
    SSL_set_app_data(ssl_.get(), app_data);
    SSL_set_mode(ssl_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_set_fd(ssl_.get(), fd_.get()) != 1) throw Error(tls_error_text(nullptr, 0));
    in6_addr probe;
    const bool literal = ::inet_pton(AF_INET, host.c_str(), &probe) == 1 ||
                         ::inet_pton(AF_INET6, host.c_str(), &probe) == 1;
    if (literal) {
      // An address literal is checked against the certificate's IP entries; no SNI.
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) != 1) {
        throw Error(tls_error_text(nullptr, 0));
      }
    } else {
      if (SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1 ||
          SSL_set1_host(ssl_.get(), host.c_str()) != 1) {
        throw Error(tls_error_text(nullptr, 0));
      }
    }
    if (resume != nullptr) SSL_set_session(ssl_.get(), resume);
    const auto deadline = Clock::now() + bound;
    SigpipeBlock guard;
    for (;;) {
      ERR_clear_error();
      errno = 0;
      const int r = SSL_connect(ssl_.get());
      if (r == 1) return;
      const int e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_WANT_READ) {
        wait_ready(fd(), POLLIN, deadline, bound, "during the TLS handshake");
      } else if (e == SSL_ERROR_WANT_WRITE) {
        wait_ready(fd(), POLLOUT, deadline, bound, "during the TLS handshake");
      } else {
        throw TransportError(tls_error_text(ssl_.get(), r));
      }
    }
  }

  // Writes all of `data`; each wait for the socket is bounded by `idle`.
  void write_all(std::string_view data, milliseconds idle) {
    // Plain sockets are written with MSG_NOSIGNAL and need no guard.
    std::optional<SigpipeBlock> guard;
    if (ssl_) guard.emplace();
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), kWriteChunk);
      std::size_t done = 0;
      if (ssl_) {
        ERR_clear_error();
        errno = 0;
        const int r = SSL_write(ssl_.get(), data.data(), static_cast<int>(n));
        if (r > 0) {
          done = static_cast<std::size_t>(r);
        } else {
          const int e = SSL_get_error(ssl_.get(), r);
          if (e == SSL_ERROR_WANT_WRITE) {
            wait_ready(fd(), POLLOUT, Clock::now() + idle, idle, "sending to the server");
          } else if (e == SSL_ERROR_WANT_READ) {
            wait_ready(fd(), POLLIN, Clock::now() + idle, idle, "sending to the server");
          } else {
            throw TransportError(tls_error_text(ssl_.get(), r));
          }
        }
      } else {
        const ssize_t r = ::send(fd(), data.data(), n, MSG_NOSIGNAL);
        if (r >= 0) {
          done = static_cast<std::size_t>(r);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          wait_ready(fd(), POLLOUT, Clock::now() + idle, idle, "sending to the server");
        } else if (errno != EINTR) {
          throw os_transport_error(errno);
        }
      }
      data.remove_prefix(done);
    }
  }

  // Reads what is there (at least one byte), 0 at the end of the stream.
  std::size_t read_some(char* buf, std::size_t cap, Clock::time_point deadline, milliseconds bound,
                        std::string_view what) {
    for (;;) {
      if (ssl_) {
        ERR_clear_error();
        errno = 0;
        const int r = SSL_read(ssl_.get(), buf, static_cast<int>(cap));
        if (r > 0) return static_cast<std::size_t>(r);
        const int e = SSL_get_error(ssl_.get(), r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e == SSL_ERROR_WANT_READ) {
          wait_ready(fd(), POLLIN, deadline, bound, what);
        } else if (e == SSL_ERROR_WANT_WRITE) {
          wait_ready(fd(), POLLOUT, deadline, bound, what);
        } else {
          throw TransportError(tls_error_text(ssl_.get(), r));
        }
      } else {
        const ssize_t r = ::recv(fd(), buf, cap, 0);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          wait_ready(fd(), POLLIN, deadline, bound, what);
        } else if (errno != EINTR) {
          throw os_transport_error(errno);
        }
      }
    }
  }

  // Ends the stream in order: TLS close_notify, end of our sending side, then the peer's
  // end is awaited (bounded) so that closing never discards data the peer has not read.
  // Failures here are left to the server's reply to report.
  void finish(milliseconds bound) {
    if (!open()) return;
    const auto deadline = Clock::now() + bound;
    try {
      if (ssl_) {
        SigpipeBlock guard;
        for (;;) {
          ERR_clear_error();
          const int r = SSL_shutdown(ssl_.get());
          if (r >= 0) break;
          const int e = SSL_get_error(ssl_.get(), r);
          if (e == SSL_ERROR_WANT_WRITE) {
            wait_ready(fd(), POLLOUT, deadline, bound, "closing the data connection");
          } else if (e == SSL_ERROR_WANT_READ) {
            break;
          } else {
            break;
          }
        }
      }
      ::shutdown(fd(), SHUT_WR);
      std::array<char, 4096> sink;
      while (read_some(sink.data(), sink.size(), deadline, bound, "closing the data connection") >
             0) {
      }
    } catch (const std::exception&) {
    }
    ERR_clear_error();
    close();
  }

  // Drops the connection at once; the peer sees a reset.
  void abort() {
    if (!open()) return;
    linger l{1, 0};
    ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  void close() {
    ssl_.reset();
    fd_.reset();
  }

 private:
  Fd fd_;
  SslPtr ssl_;
};

// Connects to one address with a bounded wait.
Fd connect_address(const sockaddr* addr, socklen_t len, milliseconds bound) {
  Fd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw os_transport_error(errno);
  // Every write is a whole command or a whole stretch of data: nothing is gained by holding
  // a short one back until the previous is acknowledged (a TLS record, a file's tail). A
  // failure only costs that wait, so it is ignored.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.get(), addr, len) != 0) {
    if (errno != EINPROGRESS) throw os_transport_error(errno);
    wait_ready(fd.get(), POLLOUT, Clock::now() + bound, bound, "connecting");
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
    if (err != 0) throw os_transport_error(err);
  }
  return fd;
}

struct Reply {
  int code = 0;
  std::string text;  // every line, printable, joined by " "
};

}  // namespace

struct FtpConnection::State {
  std::string host;  // as the caller gave it: the TLS server name
  FtpTimeouts timeouts;
  Stream control;
  std::string inbox;  // received control bytes not yet taken as reply lines
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  SslCtxPtr tls;  // set on the TLS kind
  // TLS sessions for the data connections to resume. A TLS 1.3 ticket may be good for one
  // resumption only (vsftpd's are), so each data connection takes a fresh one while there
  // are any and gives back the tickets it receives; a TLS 1.2 session is used again.
  std::vector<SessionPtr> fresh_sessions;
  SessionPtr last_session;
  bool broken = false;
};

namespace {

using State = FtpConnection::State;

// Keeps the sessions the server hands out, on the control connection and on data
// connections (TLS 1.3 tickets arrive after the handshake, with the first records read).
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* state = static_cast<State*>(SSL_get_app_data(ssl));
  if (state == nullptr) return 0;
  constexpr std::size_t kKeep = 4;
  if (state->fresh_sessions.size() >= kKeep) {
    state->fresh_sessions.erase(state->fresh_sessions.begin());
  }
  state->fresh_sessions.emplace_back(session);
  return 1;
}

// The session the next data connection resumes.
SSL_SESSION* session_to_resume(State& st) {
  if (!st.fresh_sessions.empty()) {
    st.last_session = std::move(st.fresh_sessions.back());
    st.fresh_sessions.pop_back();
  }
  return st.last_session.get();
}

SslCtxPtr make_tls_context() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw Error(tls_error_text(nullptr, 0));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) throw Error(tls_error_text(nullptr, 0));
  SSL_CTX_set_session_cache_mode(ctx.get(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), on_new_session);
  return ctx;
}

// Runs one step of an operation: refuses at once on a broken connection, and marks it
// broken when the step fails in transport.
template <typename F>
auto guarded(State& st, F&& step) {
  if (st.broken) throw Error("the FTP connection was broken by an earlier error");
  try {
    return step();
  } catch (const TransportError&) {
    st.broken = true;
    throw;
  }
}

std::string read_line(State& st, Clock::time_point deadline, milliseconds bound) {
  for (;;) {
    const auto nl = st.inbox.find('\n');
    if (nl != std::string::npos) {
      if (nl > kMaxReplyLine) break;
      std::string line = st.inbox.substr(0, nl);
      st.inbox.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (st.inbox.size() > kMaxReplyLine) break;
    std::array<char, 4096> buf;
    const std::size_t n = st.control.read_some(buf.data(), buf.size(), deadline, bound,
                                               "waiting for the server's reply");
    if (n == 0) throw TransportError("the server closed the connection");
    st.inbox.append(buf.data(), n);
  }
  throw TransportError(fmt::format("server reply line longer than {} bytes", kMaxReplyLine));
}

int reply_code(std::string_view line) {
  if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
      !std::isdigit(static_cast<unsigned char>(line[1])) ||
      !std::isdigit(static_cast<unsigned char>(line[2])) ||
      (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
    return -1;
  }
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// Reads one whole reply, multi-line ("NNN-" ... "NNN ") included, within `bound`.
Reply read_reply(State& st, milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::string first = read_line(st, deadline, bound);
  Reply reply;
  reply.code = reply_code(first);
  if (reply.code < 0) {
    throw TransportError(fmt::format("malformed server reply: {}", printable(first)));
  }
  reply.text = printable(first);
  if (first.size() > 3 && first[3] == '-') {
    const std::string end = first.substr(0, 3) + " ";
    for (int lines = 1;; ++lines) {
      if (lines >= kMaxReplyLines) {
        throw TransportError(fmt::format("server reply longer than {} lines", kMaxReplyLines));
      }
      std::string line = read_line(st, deadline, bound);
      reply.text += " " + printable(line);
      if (line.rfind(end, 0) == 0 || line == end.substr(0, 3)) break;
    }
  }
  logger()->debug("< {}", reply.text);
  return reply;
}

// Sends one command line; `shown` is what the protocol trace prints instead.
void send_command(State& st, const std::string& command, std::string_view shown = {}) {
  logger()->debug("> {}", shown.empty() ? std::string_view(command) : shown);
  st.control.write_all(command + "\r\n", st.timeouts.control_write);
}

bool accepted(int code, std::initializer_list<int> codes) {
  for (int c : codes) {
    if (c == code) return true;
  }
  return false;
}

// Sends a command and requires one of `codes`; another reply fails with its text.
Reply exchange(State& st, const std::string& command, std::initializer_list<int> codes,
               std::string_view shown = {}) {
  send_command(st, command, shown);
  Reply reply = read_reply(st, st.timeouts.control_read);
  if (!accepted(reply.code, codes)) throw Error(reply.text);
  return reply;
}

void resolve_and_connect(State& st, const std::string& host, std::int64_t port) {
  if (port < 0 || port > 65535) throw Error(fmt::format("invalid port {}", port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) throw os_error(errno);
    throw Error(fmt::format("failed to resolve address: {}", ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::optional<Error> last;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    try {
      Fd fd = connect_address(ai->ai_addr, ai->ai_addrlen, st.timeouts.connect);
      std::memcpy(&st.peer, ai->ai_addr, ai->ai_addrlen);
      st.peer_len = ai->ai_addrlen;
      st.control = Stream(std::move(fd));
      return;
    } catch (const Error& e) {
      last = e;
    }
  }
  if (last) throw *last;
  throw Error("the host has no address");
}

// The port of a 227 reply "(h1,h2,h3,h4,p1,p2)"; the address part is not used.
int passive_port(const std::string& text) {
  static const std::regex six(R"((\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3}))");
  std::smatch m;
  // The reply code itself is skipped so that its digits are not read as a field.
  const std::string body = text.size() > 3 ? text.substr(3) : std::string();
  if (std::regex_search(body, m, six)) {
    bool fields_ok = true;
    for (int i = 1; i <= 6; ++i) fields_ok = fields_ok && std::stoi(m[i].str()) <= 255;
    const int port = std::stoi(m[5].str()) * 256 + std::stoi(m[6].str());
    if (fields_ok && port > 0) return port;
  }
  throw Error(fmt::format("no valid port in the passive reply: {}", text));
}

// PASV, then a connection to the control peer's address with the reply's port.
Stream open_passive(State& st) {
  const Reply reply = exchange(st, "PASV", {227});
  const int port = passive_port(reply.text);
  sockaddr_storage addr = st.peer;
  if (addr.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(port));
  }
  try {
    return Stream(
        connect_address(reinterpret_cast<sockaddr*>(&addr), st.peer_len, st.timeouts.data_connect));
  } catch (const TransportError& e) {
    // The control connection is still in step: nothing was sent after PASV.
    throw Error::wrap("opening the data connection", static_cast<const Error&>(e));
  }
}

// A local file read failed part-way (not a transport error).
class LocalReadError : public Error {
 public:
  using Error::Error;
};

// STOR with the bytes that `fill` supplies (0 at the end); the count sent.
std::uint64_t store(State& st, const std::string& remote_name,
                    const std::function<std::size_t(char*, std::size_t)>& fill,
                    std::string_view whole) {
  check_argument(remote_name);
  return guarded(st, [&]() -> std::uint64_t {
    // One guard for the whole upload on TLS: the handshake, every record and the close.
    std::optional<SigpipeBlock> guard;
    if (st.tls) guard.emplace();
    Stream data = open_passive(st);
    exchange(st, "STOR " + remote_name, {125, 150});
    // From here on the server waits for the data: a failure leaves the control connection
    // out of step unless its final reply is read.
    try {
      if (st.tls) {
        data.start_tls(st.tls.get(), st.host, session_to_resume(st), &st, st.timeouts.data_connect);
      }
    } catch (const Error& e) {
      throw TransportError(fmt::format("TLS on the data connection: {}", e.full()));
    }
    std::uint64_t sent = 0;
    if (fill) {
      std::vector<char> buf(kFileChunk);
      for (;;) {
        std::size_t n = 0;
        try {
          n = fill(buf.data(), buf.size());
        } catch (const LocalReadError& e) {
          data.abort();
          read_reply(st, st.timeouts.control_read);  // any code: the upload failed anyway
          throw;
        }
        if (n == 0) break;
        data.write_all(std::string_view(buf.data(), n), st.timeouts.data_write);
        sent += n;
      }
    } else {
      data.write_all(whole, st.timeouts.data_write);
      sent = whole.size();
    }
    data.finish(st.timeouts.control_read);
    const Reply done = read_reply(st, st.timeouts.control_read);
    if (!accepted(done.code, {226, 250})) throw Error(done.text);
    logger()->info("FTP STOR {}: {} bytes sent", remote_name, sent);
    return sent;
  });
}

}  // namespace

FtpConnection::FtpConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
FtpConnection::FtpConnection(FtpConnection&&) noexcept = default;
FtpConnection& FtpConnection::operator=(FtpConnection&&) noexcept = default;
FtpConnection::~FtpConnection() = default;
bool FtpConnection::secure() const {
  return state_ && state_->tls != nullptr;
}
bool FtpConnection::broken() const {
  return !state_ || state_->broken;
}

FtpConnection ftp_connect(const std::string& host, std::int64_t port, const std::string& user,
                          const std::string& password, bool secure, const FtpTimeouts& timeouts) {
  constexpr std::string_view kLoginFailed = "FTP login failed (check user / password)";
  try {
    check_argument(user);
    check_argument(password);
  } catch (const Error& e) {
    throw Error::wrap(std::string(kLoginFailed), e);
  }

  auto st = std::make_unique<State>();
  st->host = host;
  st->timeouts = timeouts;
  const std::string address = fmt::format("{}:{}", host, port);
  try {
    resolve_and_connect(*st, host, port);
    const Reply greeting = read_reply(*st, timeouts.greeting);
    if (greeting.code != 220) throw Error(greeting.text);
  } catch (const std::exception& e) {
    throw Error::wrap("connecting to " + address, e);
  }
  logger()->debug("connected to {}", address);

  if (secure) {
    try {
      exchange(*st, "AUTH TLS", {234});
      st->tls = make_tls_context();
      st->control.start_tls(st->tls.get(), host, nullptr, st.get(), timeouts.control_read);
      exchange(*st, "PBSZ 0", {200});
      exchange(*st, "PROT P", {200});
    } catch (const std::exception& e) {
      throw Error::wrap("FTPS/TLS handshake failed", e);
    }
  }

  try {
    const Reply user_reply = exchange(*st, "USER " + user, {230, 331});
    if (user_reply.code == 331) exchange(*st, "PASS " + password, {230}, "PASS ****");
  } catch (const std::exception& e) {
    throw Error::wrap(std::string(kLoginFailed), e);
  }

  try {
    exchange(*st, "TYPE I", {200});
  } catch (const std::exception& e) {
    throw Error::wrap("setting binary (Image) transfer mode", e);
  }
  return FtpConnection(std::move(st));
}

std::uint64_t ftp_store(FtpConnection& conn, const std::string& remote_name,
                        const std::string& local_path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below anyway.
  Fd file(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  try {
    if (file.get() < 0) throw os_error(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw os_error(errno);
    if (!S_ISREG(info.st_mode)) throw Error("not a regular file");
  } catch (const Error& e) {
    throw Error::wrap("opening " + local_path, e);
  }
  const auto fill = [&](char* buf, std::size_t cap) -> std::size_t {
    for (;;) {
      const ssize_t n = ::read(file.get(), buf, cap);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) {
        const int err = errno;
        throw LocalReadError(
            fmt::format("reading {}: {} (os error {})", local_path, std::strerror(err), err));
      }
    }
  };
  try {
    return store(conn.state(), remote_name, fill, {});
  } catch (const std::exception& e) {
    throw Error::wrap("STOR " + remote_name, e);
  }
}

std::uint64_t ftp_store_bytes(FtpConnection& conn, const std::string& remote_name,
                              std::string_view bytes) {
  try {
    return store(conn.state(), remote_name, nullptr, bytes);
  } catch (const std::exception& e) {
    throw Error::wrap("STOR " + remote_name, e);
  }
}

void ftp_cwd(FtpConnection& conn, const std::string& path) {
  check_argument(path);
  guarded(conn.state(), [&] { exchange(conn.state(), "CWD " + path, {250}); });
}

void ftp_mkdir(FtpConnection& conn, const std::string& name) {
  check_argument(name);
  guarded(conn.state(), [&] { exchange(conn.state(), "MKD " + name, {257}); });
}

void ftp_noop(FtpConnection& conn) {
  guarded(conn.state(), [&] { exchange(conn.state(), "NOOP", {200}); });
}

void ftp_quit(FtpConnection&& conn) {
  FtpConnection owned(std::move(conn));
  if (owned.broken()) return;
  State& st = owned.state();
  try {
    exchange(st, "QUIT", {221});
  } catch (const std::exception& e) {
    logger()->debug("QUIT: {}", full_message(e));
  }
  if (st.control.ssl() != nullptr) {
    SigpipeBlock guard;
    ERR_clear_error();
    SSL_shutdown(st.control.ssl());
    ERR_clear_error();
  }
}

}  // namespace tessary::delivery::ftp
