/*
 * Accepts sockets in a loop on its own strand and gives each one an HttpConnection, which reads
 * the head, checks it with parse_head, reads and discards any body, and pushes the request onto a
 * mutex-guarded queue. Worker threads take requests with receive and answer with respond, which
 * builds the status head and posts it with the body to the connection's strand; send writes both
 * there, then the connection half-closes and closes. Two shared counters track open connections
 * and answers handed over but not yet sent: the first enforces the connection cap, the second lets
 * the destructor wait for answers still being sent.
 */
#include "sync/http_server.h"

#include <array>
#include <atomic>
#include <future>

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "core/error.h"

namespace tessary::sync {
namespace {

using asio::ip::tcp;

// ASCII letters, digits and the listed punctuation only; any other byte, including any above 0x7F,
// is not a token character.
bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Field values may hold visible characters, blanks, tabs and bytes above 0x7F.
bool is_field_value(std::string_view s) {
  for (unsigned char c : s) {
    // Runs on the already trimmed value. Tab is the only control byte allowed; any other byte
    // below 0x20, or DEL, refuses.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // ASCII-only folding; bytes outside A–Z compare as they are.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The outcome of reading a request head: the request with its body length, or the status
// that refuses it.
struct ParsedHead {
  // Zero means the head was accepted; any other value is the status to refuse with.
  int refuse_status = 0;
  std::string method, target;
  HeaderList headers;
  size_t body_length = 0;
};

// Takes the head without its final blank line. The first failed check sets the status and returns
// at once; the caller then looks only at refuse_status.
ParsedHead parse_head(std::string_view head, const HttpLimits& limits) {
  ParsedHead out;
  auto refuse = [&out](int status) {
    out.refuse_status = status;
    return out;
  };
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // A head with no CRLF is a request line alone, with no header fields.
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);

  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Fewer than two spaces is malformed. A third space stays in the version and fails the version
  // check, so "GET / HTTP/1.1 x" gets 400.
  if (sp2 == std::string_view::npos) return refuse(400);
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) return refuse(400);
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7F) return refuse(400);
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    // A string shaped like a version, such as "HTTP/2.0", earns 505; anything else, such as
    // "HTTP/11" or "http/1.1", earns 400.
    bool looks_http = version.size() == 8 && version.starts_with("HTTP/") && version[6] == '.';
    return refuse(looks_http ? 505 : 400);
  }
  out.method = method;
  out.target = target;

  std::optional<size_t> content_length;
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    // Checked before each field is added, so under the default limit of 100 the 101st field
    // refuses with 431.
    if (out.headers.size() == limits.max_header_lines) return refuse(431);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return refuse(400);
    std::string_view name = field.substr(0, colon);
    std::string_view value = trim_blanks(field.substr(colon + 1));
    // Folded lines and blanks before the colon are refused rather than guessed at.
    if (!is_token(name) || !is_field_value(value)) return refuse(400);
    // No transfer coding is read, so any Transfer-Encoding field refuses with 501 and the body is
    // never framed another way.
    if (iequals(name, "transfer-encoding")) return refuse(501);
    if (iequals(name, "content-length")) {
      // More than 18 digits is treated as too large (413) without parsing; 18 digits stay below
      // 10^18, so n cannot overflow a 64-bit size_t.
      if (value.empty() || value.size() > 18) return refuse(value.empty() ? 400 : 413);
      size_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return refuse(400);
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      // Repeated Content-Length fields must all agree; equal copies pass and all of them stay in
      // the header list.
      if (content_length && *content_length != n) return refuse(400);
      content_length = n;
    }
    out.headers.emplace_back(std::string(name), std::string(value));
  }
  // No Content-Length means the request has no body.
  out.body_length = content_length.value_or(0);
  if (out.body_length > limits.max_body_bytes) return refuse(413);
  return out;
}

std::string status_head(int status, const HeaderList& headers, size_t body_length) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reason_phrase(status);
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // The length always comes from the size passed in, so the head of a HEAD answer carries the full
  // body size even though respond sends no body.
  out += "Content-Length: " + std::to_string(body_length) + "\r\n\r\n";
  return out;
}

}  // namespace

// One accepted socket, from its first byte to its close. All of its work runs on its own
// strand; `respond` reaches it by posting there.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  // The socket was accepted onto a strand of its own, so the timer built on its executor and the
  // handlers below all run one at a time on that strand.
  HttpConnection(HttpServer& server, tcp::socket socket,
                 std::shared_ptr<std::atomic<size_t>> open_count,
                 std::shared_ptr<std::atomic<size_t>> unsent)
      : server_(server),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        open_count_(std::move(open_count)),
        unsent_(std::move(unsent)) {}
  // Runs once no handler, queued request or posted answer holds the connection. An answer still
  // owed is counted off here, and the open count that the accept loop checks goes down by one.
  ~HttpConnection() {
    settle_answer();
    open_count_->fetch_sub(1, std::memory_order_relaxed);
  }

  // Called by `respond` before the answer is posted to this connection's strand.
  void expect_answer() {
    // Counted before the post, so the server's destructor sees the answer as pending from the
    // moment respond hands it over.
    unsent_->fetch_add(1, std::memory_order_relaxed);
    owes_answer_.store(true, std::memory_order_relaxed);
  }

  void start() {
    arm_timer(server_.limits_.read_timeout);
    read_more();
  }

  // On the strand: writes the answer, then closes.
  void send(std::string head, std::string body) {
    // Any state other than waiting for an answer means the connection can no longer take one; the
    // answer is dropped and still counted off.
    if (state_ != State::kWaitingForAnswer) {
      settle_answer();
      return;
    }
    state_ = State::kWriting;
    out_head_ = std::move(head);
    out_body_ = std::move(body);
    arm_timer(server_.limits_.write_timeout);
    // Head and body live in members so that both buffers stay valid until the gathered write
    // completes.
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_head_), asio::buffer(out_body_)};
    asio::async_write(socket_, bufs, [self = shared_from_this()](const std::error_code&, size_t) {
      // Success and failure both lead to finish; a refused request then drains, an answered one
      // closes.
      self->finish(self->drain_after_write_);
    });
  }

  bool is_head() const { return is_head_; }
  tcp::socket::executor_type socket_executor() { return socket_.get_executor(); }

 private:
  enum class State { kReading, kDiscardingBody, kWaitingForAnswer, kWriting, kDraining, kClosed };

  void arm_timer(std::chrono::milliseconds after) {
    timer_.expires_after(after);
    // Each arming bumps timer_gen_, and a wait whose generation is no longer current does nothing.
    // A superseded wait that completes without an error therefore cannot act on a later phase.
    timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](const std::error_code& ec) {
      if (ec || gen != self->timer_gen_) return;
      // A timeout while the request is still arriving gets 408; a timeout while writing or
      // draining just closes.
      if (self->state_ == State::kReading || self->state_ == State::kDiscardingBody) {
        self->refuse(408);
      } else {
        self->close();
      }
    });
  }

  void read_more() {
    // Keeps at least 4096 free bytes after the used part, so the buffer grows in 4096-byte steps
    // until the head limit refuses it.
    if (buf_.size() < buf_used_ + 4096) buf_.resize(buf_used_ + 4096);
    socket_.async_read_some(
        asio::buffer(buf_.data() + buf_used_, buf_.size() - buf_used_),
        [self = shared_from_this()](const std::error_code& ec, size_t n) { self->on_read(ec, n); });
  }

  void on_read(const std::error_code& ec, size_t n) {
    if (state_ == State::kClosed) return;
    if (ec) {
      close();
      return;
    }
    if (state_ == State::kDraining) {
      buf_used_ = 0;
      read_more();
      return;
    }
    if (state_ == State::kDiscardingBody) {
      // Body bytes land at the start of buf_ and are only counted off; bytes past the declared
      // length are ignored as well.
      body_left_ -= std::min(body_left_, n);
      if (body_left_ == 0) {
        complete();
      } else {
        read_more();
      }
      return;
    }
    // The search restarts three bytes back, so a CRLFCRLF split across two reads is still found:
    // with 10 bytes used and 5 more read, it scans from 7 over 15.
    size_t scan_from = buf_used_ >= 3 ? buf_used_ - 3 : 0;
    buf_used_ += n;
    std::string_view data(buf_.data(), buf_used_);
    size_t end = data.find("\r\n\r\n", scan_from);
    if (end == std::string_view::npos) {
      // While the end of the head has not been seen, holding more than max_head_bytes refuses with
      // 431.
      if (buf_used_ > server_.limits_.max_head_bytes) {
        refuse(431);
      } else {
        read_more();
      }
      return;
    }
    // A head whose end lies past the limit is refused even when it arrived in one read.
    if (end + 4 > server_.limits_.max_head_bytes) {
      refuse(431);
      return;
    }
    ParsedHead parsed = parse_head(data.substr(0, end), server_.limits_);
    if (parsed.refuse_status != 0) {
      refuse(parsed.refuse_status);
      return;
    }
    request_.method = std::move(parsed.method);
    request_.target = std::move(parsed.target);
    request_.headers = std::move(parsed.headers);
    is_head_ = request_.method == "HEAD";
    // Bytes already read after the head count toward the body; since the connection carries one
    // request, any beyond the declared length are ignored.
    size_t body_here = buf_used_ - (end + 4);
    if (body_here >= parsed.body_length) {
      complete();
      return;
    }
    body_left_ = parsed.body_length - body_here;
    state_ = State::kDiscardingBody;
    // From here on the buffer only receives body bytes that are thrown away.
    buf_used_ = 0;
    read_more();
  }

  void complete() {
    state_ = State::kWaitingForAnswer;
    ++timer_gen_;  // no time limit while a worker answers
    timer_.cancel();
    // The read buffer is released while the request waits in the queue.
    buf_ = std::string();
    buf_used_ = 0;
    // The queued request keeps the connection alive. respond moves this pointer out, and a request
    // dropped unanswered releases it, so the destructor runs and the socket closes.
    request_.connection = shared_from_this();
    server_.enqueue(std::move(request_));
  }

  // Answers a request that never reaches the queue; the rest of what the client sends is
  // read and dropped until it closes, so the status is not lost to a reset.
  void refuse(int status) {
    // Set first so that send accepts the answer; a refused request never reaches the queue.
    state_ = State::kWaitingForAnswer;
    drain_after_write_ = true;
    send(status_head(status, {{"Connection", "close"}}, 0), {});
  }

  // The answer handed over by `respond` has been sent or given up.
  void settle_answer() {
    // The exchange settles each answer at most once, even though the destructor, close, finish and
    // send may all call this.
    if (owes_answer_.exchange(false, std::memory_order_relaxed)) {
      unsent_->fetch_sub(1, std::memory_order_relaxed);
    }
  }

  void finish(bool drain) {
    settle_answer();
    if (state_ == State::kClosed) return;
    std::error_code ignored;
    // Half-closes the write side, so the client sees the end of the answer while the socket can
    // still read.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (!drain) {
      close();
      return;
    }
    state_ = State::kDraining;
    // Draining reads and drops whatever the client still sends, for at most two seconds, until it
    // closes or the timer closes the socket.
    arm_timer(std::chrono::milliseconds(2000));
    buf_.resize(4096);
    buf_used_ = 0;
    read_more();
  }

  void close() {
    settle_answer();
    state_ = State::kClosed;
    ++timer_gen_;
    timer_.cancel();
    std::error_code ignored;
    socket_.close(ignored);
  }

  HttpServer& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<std::atomic<size_t>> open_count_;
  std::shared_ptr<std::atomic<size_t>> unsent_;
  std::atomic<bool> owes_answer_{false};
  State state_ = State::kReading;
  uint64_t timer_gen_ = 0;
  std::string buf_;
  size_t buf_used_ = 0;
  size_t body_left_ = 0;
  bool is_head_ = false;
  bool drain_after_write_ = false;
  HttpRequest request_;
  std::string out_head_, out_body_;
};

// Codes not listed here are sent with the phrase "Unknown".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// With port 0 the system picks the port; port_ reads the bound port back from the acceptor.
std::shared_ptr<HttpServer> HttpServer::listen(const std::string& address, uint16_t port,
                                               size_t io_threads, HttpLimits limits) {
  std::shared_ptr<HttpServer> server(new HttpServer(limits));
  std::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(address, ec), port);
  if (ec) throw Error(ec.message());
  auto& acc = server->acceptor_;
  acc.open(endpoint.protocol(), ec);
  // Lets a new server bind while connections of a stopped one linger in TIME_WAIT; a
  // socket that still listens on the port keeps refusing the bind.
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw Error(ec.message());
  server->port_ = acc.local_endpoint().port();
  // The first accept is queued before any thread runs io_, so run() has work and does not return
  // at once.
  server->accept_next();
  // At least one thread, even when io_threads is 0. An exception escaping a handler ends only that
  // thread and is passed to receive through fail.
  for (size_t i = 0; i < std::max<size_t>(1, io_threads); ++i) {
    server->threads_.emplace_back([s = server.get()] {
      try {
        s->io_.run();
      } catch (const std::exception& e) {
        s->fail(e.what());
      }
    });
  }
  return server;
}

HttpServer::~HttpServer() {
  // The last worker may have answered just before it ended: stop taking connections, and
  // let what was answered reach its client before the threads stop.
  asio::post(accept_strand_, [this] { stop_listening(); });
  // Polls every 2 ms while answers are still unsent, and stops after five seconds or once no
  // thread is running io_.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (unsent_->load(std::memory_order_relaxed) > 0 &&
         std::chrono::steady_clock::now() < give_up && !io_.stopped()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  io_.stop();
  for (auto& t : threads_) t.join();
  std::error_code ignored;
  acceptor_.close(ignored);
  std::lock_guard lock(mu_);
  // Queued requests hold their connections; clearing them releases those connections, which close
  // their sockets.
  queue_.clear();
}

void HttpServer::stop_listening() {
  // Cleared so that accept_next starts no further accept once the acceptor is closed.
  listening_ = false;
  std::error_code ignored;
  acceptor_.close(ignored);
}

void HttpServer::close_listener() {
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  asio::post(accept_strand_, [this, done] {
    stop_listening();
    done->set_value();
  });
  // Waits at most a second, in case no I/O thread is left to run the posted close.
  closed.wait_for(std::chrono::seconds(1));
}

void HttpServer::accept_next() {
  if (!listening_) return;
  acceptor_.async_accept(
      asio::make_strand(io_), [this](const std::error_code& ec, tcp::socket socket) {
        // Aborted means the acceptor was closed, and the accept loop ends.
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
          // Out of descriptors and the like: try again shortly instead of spinning.
          auto timer =
              std::make_shared<asio::steady_timer>(accept_strand_, std::chrono::milliseconds(50));
          timer->async_wait([this, timer](const std::error_code& e) {
            if (!e) accept_next();
          });
          return;
        }
        // fetch_add returns the count before this socket: with 512 open under the default cap it
        // returns 512, the increment is undone, and the socket is closed without an answer.
        if (open_count_->fetch_add(1, std::memory_order_relaxed) >= limits_.max_connections) {
          open_count_->fetch_sub(1, std::memory_order_relaxed);
          std::error_code ignored;
          socket.close(ignored);
        } else {
          std::error_code ignored;
          // Turns off Nagle's algorithm so the small head and body go out without delay.
          socket.set_option(tcp::no_delay(true), ignored);
          std::make_shared<HttpConnection>(*this, std::move(socket), open_count_, unsent_)->start();
        }
        // The next accept is started only after this one is handled, so accepts never overlap.
        accept_next();
      });
}

void HttpServer::enqueue(HttpRequest request) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(request));
  }
  ready_.notify_one();
}

void HttpServer::fail(std::string why) {
  {
    std::lock_guard lock(mu_);
    // Only the first failure is kept; every waiting receive wakes up and throws it.
    if (!failure_) failure_ = std::move(why);
  }
  ready_.notify_all();
}

std::optional<HttpRequest> HttpServer::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Wakes early for a queued request or a failure; the predicate absorbs spurious wakeups.
  ready_.wait_for(lock, timeout, [this] { return !queue_.empty() || failure_.has_value(); });
  // A failure is thrown even while requests are still queued.
  if (failure_) throw Error(*failure_);
  if (queue_.empty()) return std::nullopt;
  HttpRequest r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void HttpServer::respond(HttpRequest& request, HttpResponse response) {
  // The connection is moved out, so a second respond on the same request finds none and does
  // nothing.
  auto conn = std::move(request.connection);
  if (!conn) return;
  std::string head = status_head(response.status, response.headers, response.body.size());
  // The head was built with the full body size, so a HEAD answer reports the length of the body it
  // leaves out.
  if (conn->is_head()) response.body.clear();
  conn->expect_answer();
  // send runs on the connection's strand, so the calling worker thread never touches the socket.
  asio::post(conn->socket_executor(),
             [conn, head = std::move(head), body = std::move(response.body)]() mutable {
               conn->send(std::move(head), std::move(body));
             });
}

}  // namespace tessary::sync
