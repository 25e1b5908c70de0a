// A small HTTP/1.x server for the catalog sync protocol, on Asio.
//
// Its own threads accept connections and read requests; each complete request is put on a
// queue, and any number of threads take requests off it with `receive` (with a time
// limit) and answer them with `respond`. The request target and the header list are kept
// exactly as they arrived (no decoding, repeated headers in order), and any method is
// taken. Every connection carries one request and is closed after the answer, so bodies
// are framed by their length alone.
//
// The reading side is bounded: the request head may hold at most 16 KiB and 100 header
// lines, a body at most 1 MiB (read and thrown away), the whole request must arrive within
// 10 s, and at most 512 connections are open at once (later ones are closed unanswered).
// Malformed or oversized requests get the matching 4xx/5xx status with an empty body and
// never reach the queue. The listening socket closes with `close_listener`, or at the
// latest when the server object is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

namespace tessary::sync {

class HttpConnection;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 200;
  HeaderList headers;  // sent in order; Content-Length is added by the server
  std::string body;
};

// One complete request, answered once through `HttpServer::respond`. A request dropped
// unanswered closes its connection.
struct HttpRequest {
  std::string method;
  std::string target;  // the raw request target of the request line
  HeaderList headers;  // names and values as sent, without the white space around values
  std::shared_ptr<HttpConnection> connection;
};

struct HttpLimits {
  size_t max_head_bytes = 16 * 1024;
  size_t max_header_lines = 100;
  size_t max_body_bytes = 1024 * 1024;
  std::chrono::milliseconds read_timeout{10'000};
  std::chrono::milliseconds write_timeout{60'000};
  size_t max_connections = 512;
};

class HttpServer {
 public:
  // Binds `address`:`port` and starts `io_threads` threads serving connections. Throws
  // tessary::Error with the system's text ("Address already in use") when the address
  // cannot be bound.
  static std::shared_ptr<HttpServer> listen(const std::string& address, uint16_t port,
                                            size_t io_threads = 2, HttpLimits limits = {});

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Closes the listening socket, lets the answers already given finish sending (for up to
  // five seconds), then stops the threads and closes the remaining connections.
  ~HttpServer();

  // The next queued request; nullopt when none arrives within `timeout`. Throws
  // tessary::Error when the server's own threads have failed.
  std::optional<HttpRequest> receive(std::chrono::milliseconds timeout);

  // Sends the answer and closes the connection; the write happens on the server's
  // threads, so this returns at once. A client that went away is not an error.
  void respond(HttpRequest& request, HttpResponse response);

  // Stops taking connections and closes the listening socket, so that another server can
  // bind the port at once; connections already accepted are still read and answered.
  // Returns once the socket is closed (after at most a second should the server's own
  // threads have failed).
  void close_listener();

  uint16_t port() const { return port_; }

 private:
  friend class HttpConnection;
  HttpServer(HttpLimits limits) : limits_(limits) {}

  void accept_next();
  void stop_listening();  // on accept_strand_
  void enqueue(HttpRequest request);
  void fail(std::string why);

  const HttpLimits limits_;
  asio::io_context io_;
  // The acceptor and its accept loop run on this strand, so a close never overlaps an
  // accept being started.
  asio::strand<asio::io_context::executor_type> accept_strand_{asio::make_strand(io_)};
  asio::ip::tcp::acceptor acceptor_{accept_strand_};
  bool listening_ = true;  // on accept_strand_
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<HttpRequest> queue_;
  std::optional<std::string> failure_;
  // Shared with the connections, which may outlive the server's other members while the
  // I/O context is torn down: connections open, and answers handed over but not yet sent.
  std::shared_ptr<std::atomic<size_t>> open_count_ = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<std::atomic<size_t>> unsent_ = std::make_shared<std::atomic<size_t>>(0);
};

// The reason phrase sent with a status code.
std::string_view reason_phrase(int status);

}  // namespace tessary::sync
