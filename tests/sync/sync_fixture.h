// A running catalog sync server for one test: a real database and secret store in a
// temporary folder, the server on a free port of its own (so tests run side by side), and
// plain HTTP clients (libcurl, and raw sockets for requests no client library would send).
#pragma once

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/events.h"
#include "core/log.h"
#include "core/task_pools.h"
#include "db/pool.h"
#include "platform/key_store.h"
#include "secrets/store.h"
#include "support/temp_dir.h"
#include "sync/server.h"

namespace tessary::testing {

// A port nothing listens on right now.
inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool port_answers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline bool wait_until_closed(uint16_t port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (port_answers(port)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// How many worker threads ("catalog-sync-N") of sync servers are alive in this process.
inline size_t sync_worker_threads() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("catalog-sync-")) ++n;
  }
  return n;
}

// A stop closes the port at once; the workers end within their wait. Tests wait for them
// so that none outlives the test program's globals.
inline bool wait_until_workers_ended(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (sync_worker_threads() > 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct HttpReply {
  long status = 0;
  std::string body;
  std::string headers;  // the raw header block
  std::string content_type;
};

inline size_t append_to(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request with libcurl; `headers` are whole lines ("Name: value").
inline HttpReply http(uint16_t port, const std::string& target,
                      const std::vector<std::string>& headers = {},
                      const std::string& method = "GET", const std::string& body = "") {
  HttpReply r;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  // Generous: the suite runs under the sanitizers beside other suites.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_to);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append_to);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(c);
  EXPECT_EQ(rc, CURLE_OK) << target << ": " << curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char* ct = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
  if (ct != nullptr) r.content_type = ct;
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

// Sends `bytes` as they are (optionally in pieces with pauses) and reads until the server
// closes; the status line and all.
inline std::string raw_exchange(uint16_t port, const std::vector<std::string>& pieces,
                                std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    ADD_FAILURE() << "connect failed";
    return {};
  }
  for (const auto& p : pieces) {
    size_t off = 0;
    while (off < p.size()) {
      ssize_t n = ::send(fd, p.data() + off, p.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

inline std::string status_line(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

inline std::string reply_body(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// The secret store is process-wide; its folder lives as long as the process.
inline const std::filesystem::path& secrets_home() {
  static TempDir dir;
  static bool opened = [] {
    secrets::init(dir.path(), std::make_shared<platform::MemoryKeyStore>());
    return true;
  }();
  (void)opened;
  return dir.path();
}

// Log lines of the sync server's target, kept in memory. The sink is added once and never
// removed: worker threads may still log while a test ends.
class LogLines {
 public:
  LogLines() : first_(all().size()) {}
  std::vector<std::string> lines() const {
    auto every = all();
    return std::vector<std::string>(every.begin() + static_cast<long>(first_), every.end());
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Waits up to five seconds for `n` lines holding `text` (workers log on their own threads).
  size_t wait_for(const std::string& text, size_t n) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count(text) < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count(text);
  }

 private:
  static std::vector<std::string> all() {
    static const auto sink = [] {
      auto s = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100000);
      s->set_pattern("%l %v");
      log::target(sync::kLogTarget)->sinks().push_back(s);
      return s;
    }();
    return sink->last_formatted();
  }
  size_t first_;
};

class SyncFixture : public ::testing::Test {
 protected:
  SyncFixture() : app_(events_, pools_) {
    secrets_home();
    secrets::store().secrets_remove(secrets::kCatalogSyncTokenKey);
    app_.paths.data_dir = home_ / "data";
    app_.db = db::DbPool::open(app_.paths.data_dir / "morvane-local.db");
    port_ = free_port();
    sync::set_sync_port_for_tests(port_);
  }
  ~SyncFixture() override {
    sync::stop_sync_server(app_);
    EXPECT_TRUE(wait_until_closed(port_, std::chrono::seconds(3)));
    EXPECT_TRUE(wait_until_workers_ended(std::chrono::seconds(5)));
  }

  void start() {
    sync::start_sync_server(app_);
    token_ = sync::pairing_token();
  }
  std::string auth() const { return "x-catalog-token: " + token_; }
  HttpReply get(const std::string& target) { return http(port_, target, {auth()}); }

  void exec(const std::string& sql) {
    auto w = app_.db->writer();
    w->exec(sql);
  }

  // A drive, returning its id.
  std::int64_t add_volume(const std::string& label) {
    auto w = app_.db->writer();
    SQLite::Statement q(*w, "INSERT INTO cat_volumes (volume_uuid, label) VALUES (?1, ?2)");
    q.bind(1, "uuid-" + std::to_string(++volume_seq_) + "-" + label);
    q.bind(2, label);
    q.exec();
    return w->getLastInsertRowid();
  }

  std::int64_t add_asset(const std::string& updated_at = "2024-05-01 10:00:00") {
    return add_assets({updated_at});
  }

  // Several assets in one transaction; the id of the last.
  std::int64_t add_assets(const std::vector<std::string>& updated_at) {
    auto w = app_.db->writer();
    SQLite::Transaction tx(*w);
    SQLite::Statement q(*w, "INSERT INTO cat_assets (content_hash, updated_at) VALUES (?1, ?2)");
    for (const auto& ts : updated_at) {
      q.reset();
      q.bind(1, "hash-" + std::to_string(++asset_seq_));
      q.bind(2, ts);
      q.exec();
    }
    tx.commit();
    return w->getLastInsertRowid();
  }

  // Writes the file and its derivative row; returns the bytes written.
  std::string add_derivative(std::int64_t asset, const std::string& kind,
                             std::optional<std::int64_t> dim = 512,
                             std::optional<std::int64_t> quality = 80) {
    auto dir = app_.paths.data_dir / "catalog-derivatives" / "ab";
    std::filesystem::create_directories(dir);
    auto path = dir / (std::to_string(asset) + "-" + kind + ".jpg");
    std::string bytes = "\xFF\xD8\xFF\xE0 jpeg of " + std::to_string(asset) + " " + kind;
    bytes += std::string(3000, static_cast<char>('a' + asset % 20));
    std::ofstream(path, std::ios::binary) << bytes;
    auto w = app_.db->writer();
    SQLite::Statement q(*w,
                        "INSERT INTO cat_derivatives (asset_id, kind, file_path, bytes, gen_dim, "
                        "gen_quality) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    q.bind(1, asset);
    q.bind(2, kind);
    q.bind(3, path.string());
    q.bind(4, static_cast<std::int64_t>(bytes.size()));
    if (dim) q.bind(5, *dim);
    if (quality) q.bind(6, *quality);
    q.exec();
    return bytes;
  }

  TempDir home_;
  RecordingEventSink events_;
  TaskPools pools_{2, 2};
  AppState app_;
  uint16_t port_ = 0;
  std::string token_;
  int volume_seq_ = 0, asset_seq_ = 0;
};

}  // namespace tessary::testing
