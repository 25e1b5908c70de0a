// Load on the catalog sync server over loopback, measured with wrk, against nginx serving
// the same files statically in the same run:
//   thumbs    /thumb/<id> of 200 generated 512-pixel JPEG thumbnails, in turn;
//   manifest  /manifest?limit=100 pages of a 2000-asset catalog, against nginx serving one
//             such page as a static file.
// The protocol closes every connection after its answer, so nginx runs twice: with
// keep-alive off (one connection per request, as the phone talks to the server) and with
// its default keep-alive, for scale. Any failed request (socket error, non-2xx) is reported.
//
//   bench_sync_load [SECONDS]   (per run; default 10)
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <vips/vips8>

#include "catalog/vips_runtime.h"
#include "core/events.h"
#include "core/log.h"
#include "core/task_pools.h"
#include "db/pool.h"
#include "platform/key_store.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "secrets/store.h"
#include "sync/server.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

// Builds a synthetic catalog, serves it from the sync server on a loopback port, and measures it
// with wrk against nginx serving the same bytes from disk. It first writes 200 grainy JPEG
// thumbnails and fills a fresh database with 2000 assets. After the server starts, it fetches one
// manifest page with curl and saves it beside a copy of the thumbnails for nginx to serve. Each
// target gets a generated Lua script for wrk. wrk's text output is parsed into WrkResult and
// printed with ratios, and only failures from the sync server make the exit status 1.
constexpr int kThumbs = 200;
constexpr int kAssets = 2000;
// 64 connections stay open at once, shared between the 2 wrk threads.
constexpr int kConnections = 64;
constexpr int kWrkThreads = 2;

struct WrkResult {
  double rate = 0;
  long requests = 0;
  long failed = 0;  // non-2xx answers and socket errors
  std::string transfer;
};

// Binds to port 0 so the system picks an unused port, reads it, and releases it when the acceptor
// is destroyed on return.
uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Only these four directories are searched, not PATH; the first executable match wins.
std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    fs::path p = fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// Thumbnail-like JPEGs: smooth light with grain, 512 x 384 at quality 80.
void write_thumbs(const fs::path& dir) {
  catalog::ensure_vips();
  fs::create_directories(dir);
  for (int i = 0; i < kThumbs; ++i) {
    vips::VImage xy = vips::VImage::xyz(512, 384);
    // Red rises with x from 20 to about 220, plus i % 30, so neighbouring images differ; for i =
    // 35 the right edge is about 225 before grain.
    vips::VImage r = xy[0] * (200.0 / 512) + 20 + i % 30;
    vips::VImage g = xy[1] * (180.0 / 384) + 30 + i % 7;
    // Blue follows the diagonal: at x + y = 894 it is 120 * 894 / 896 + 60, about 179.8.
    vips::VImage b = (xy[0] + xy[1]) * (120.0 / 896) + 60;
    vips::VImage grain = vips::VImage::gaussnoise(
        512, 384, vips::VImage::option()->set("sigma", 6.0)->set("mean", 0.0));
    // Grain with sigma 6 is added to all three bands before casting to 8-bit.
    vips::VImage pic = (r.bandjoin({g, b}) + grain).cast(VIPS_FORMAT_UCHAR);
    // Names run t1.jpg to t200.jpg, 1-based, matching the derivative rows and the nginx paths.
    pic.jpegsave((dir / fmt::format("t{}.jpg", i + 1)).c_str(),
                 vips::VImage::option()->set("Q", 80));
  }
}

// Everything is written in one transaction; each prepared statement is reset before rebinding so
// it can be run again.
void fill_catalog(db::DbPool& pool, const fs::path& thumbs) {
  auto w = pool.writer();
  SQLite::Transaction tx(*w);
  w->exec("INSERT INTO cat_volumes (volume_uuid, label) VALUES ('bench-a', 'Card A')");
  w->exec("INSERT INTO cat_volumes (volume_uuid, label) VALUES ('bench-b', 'Backup')");
  SQLite::Statement asset(*w,
                          "INSERT INTO cat_assets (content_hash, capture_at, width, height, "
                          "rating, people, keywords, updated_at) VALUES (?1, ?2, 6000, 4000, "
                          "?3, ?4, ?5, ?6)");
  SQLite::Statement file(*w,
                         "INSERT INTO cat_file_instances (asset_id, volume_id, rel_path, "
                         "filename, bytes, role) VALUES (?1, ?2, ?3, ?4, 24000000, ?5)");
  SQLite::Statement deriv(*w,
                          "INSERT INTO cat_derivatives (asset_id, kind, file_path, bytes, "
                          "gen_dim, gen_quality) VALUES (?1, ?2, ?3, 1, ?4, 80)");
  for (int i = 1; i <= kAssets; ++i) {
    asset.reset();
    // The hash is i as 64 zero-padded hex digits, so each asset's hash is unique; i = 255 ends in
    // "ff".
    asset.bind(1, fmt::format("{:064x}", i));
    asset.bind(2, 1714550400 + i * 7);
    asset.bind(3, i % 6);
    asset.bind(4, fmt::format(R"(["Player {}","Coach"])", i % 40));
    asset.bind(5, R"(["soccer","u12","finals"])");
    // Minute and second come from i: i = 125 gives minute 02, second 05; the minute wraps every
    // 3600 assets.
    asset.bind(6, fmt::format("2024-05-01 10:{:02d}:{:02d}", (i / 60) % 60, i % 60));
    asset.exec();
    // Volume ids 1 and 2 and asset id i are the ids a fresh table gives rows in insertion order.
    for (auto [vol, role, ext] : {std::tuple{1, "raw", "CR3"}, std::tuple{2, "original", "JPG"}}) {
      file.reset();
      file.bind(1, i);
      file.bind(2, vol);
      file.bind(3, fmt::format("Games/2024-05-01 Finals/IMG_{:04d}.{}", i, ext));
      file.bind(4, fmt::format("IMG_{:04d}.{}", i, ext));
      file.bind(5, role);
      file.exec();
    }
    // Only assets 1 to 200 get a thumb row, so every /thumb/N path in the scripts has a file
    // behind it.
    if (i <= kThumbs) {
      deriv.reset();
      deriv.bind(1, i);
      deriv.bind(2, "thumb");
      deriv.bind(3, (thumbs / fmt::format("t{}.jpg", i)).string());
      deriv.bind(4, 512);
      deriv.exec();
    }
    deriv.reset();
    deriv.bind(1, i);
    deriv.bind(2, "preview");
    // Each asset also gets a preview row whose path names no file; no preview is requested here.
    deriv.bind(3, "/nonexistent");
    deriv.bind(4, 2048);
    deriv.exec();
  }
  tx.commit();
}

// A Lua script for wrk that walks through `paths` and sends the token header.
fs::path wrk_script(const fs::path& dir, const std::string& name,
                    const std::vector<std::string>& paths, const std::string& token) {
  // Paths and token go unescaped into Lua string literals, so they must contain no quotes or
  // backslashes.
  fs::path p = dir / (name + ".lua");
  std::ofstream out(p);
  out << "local paths = {";
  for (const auto& path : paths) out << "\"" << path << "\",";
  out << "}\nlocal i = 0\n";
  // An empty token writes no header; the nginx scripts pass one.
  if (!token.empty()) out << "wrk.headers[\"x-catalog-token\"] = \"" << token << "\"\n";
  // i is raised before indexing, so with 200 paths the first request uses paths[2] and the 200th
  // wraps to paths[1].
  out << "request = function()\n  i = i + 1\n"
         "  return wrk.format(nil, paths[(i % #paths) + 1])\nend\n";
  return p;
}

// Returns the first capture as a number, or 0 when the pattern is absent, so a missing wrk line
// counts as zero.
long match_long(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(pattern))) return std::stol(m[1]);
  return 0;
}

WrkResult run_wrk(const std::string& wrk, uint16_t port, const fs::path& script, int seconds) {
  // The 30 extra seconds of timeout give wrk room to start and print after its run.
  auto r = platform::run_process({wrk, "-t", std::to_string(kWrkThreads), "-c",
                                  std::to_string(kConnections), "-d", fmt::format("{}s", seconds),
                                  "-s", script.string(), fmt::format("http://127.0.0.1:{}/", port)},
                                 {}, {}, std::chrono::seconds(seconds + 30));
  WrkResult out;
  std::smatch m;
  std::string text = r.out + r.err;
  // With no rate line, the rate stays 0 and wrk's whole output is printed to help diagnose.
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    out.rate = std::stod(m[1]);
  } else {
    std::fprintf(stderr, "wrk said:\n%s\n", text.c_str());
  }
  out.requests = match_long(text, R"((\d+) requests in)");
  // wrk prints this line only when such answers occurred; otherwise this adds 0.
  out.failed = match_long(text, R"(Non-2xx or 3xx responses:\s+(\d+))");
  if (std::regex_search(text, m,
                        std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), )"
                                   R"(timeout (\d+))"))) {
    // All four socket error counts are summed: connect 0, read 3, write 0, timeout 2 adds 5.
    out.failed += std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
  }
  // Kept as wrk prints it, with its unit, and shown with "/s" appended.
  if (std::regex_search(text, m, std::regex(R"(Transfer/sec:\s+(\S+))"))) out.transfer = m[1];
  return out;
}

class Nginx {
 public:
  // Writes a config that keeps every path nginx writes under dir, runs nginx in the foreground
  // under Child, then polls a connect every 50 ms, up to 100 tries (about 5 s), before throwing.
  Nginx(const std::string& program, const fs::path& dir, const fs::path& root, uint16_t port,
        bool keep_alive)
      : dir_(dir) {
    fs::create_directories(dir);
    std::ofstream conf(dir / "nginx.conf");
    // "user root" is written only when running as root.
    conf << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes auto;\n"
         << "daemon off;\nmaster_process on;\npid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "error.log").string() << " error;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
         << "  keepalive_timeout " << (keep_alive ? "65" : "0") << ";\n"
         << "  types { image/jpeg jpg; application/json json; }\n"
         << "  client_body_temp_path " << (dir / "body").string() << ";\n"
         << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string()
         << ";\n  }\n}\n";
    conf.close();
    child_.emplace(
        platform::Child::spawn({program, "-p", dir.string(), "-c", (dir / "nginx.conf").string()}));
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      std::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return;
    }
    throw std::runtime_error("nginx did not start; see " + (dir / "error.log").string());
  }
  // Sends SIGTERM, then waits up to 10 seconds for the process to end.
  ~Nginx() {
    child_->send_signal(SIGTERM);
    child_->communicate({}, std::chrono::seconds(10));
  }

 private:
  fs::path dir_;
  std::optional<platform::Child> child_;
};

void report(const char* what, const WrkResult& r) {
  std::printf("  %-34s %10.0f req/s  %9ld requests  %5ld failed  %s/s\n", what, r.rate, r.requests,
              r.failed, r.transfer.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument makes atoi return 0.
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  auto wrk = find_program("wrk");
  auto nginx = find_program("nginx");
  // Missing tools skip the benchmark with status 0 instead of failing it.
  if (!wrk || !nginx) {
    std::printf(
        "bench_sync_load: skipped (needs wrk and nginx; scripts/bootstrap installs them)\n");
    return 0;
  }
  log::install_with_filter("warn");
  fs::path dir = platform::private_temp_dir() / "sync-load";
  fs::path data = dir / "data";
  fs::path thumbs = data / "catalog-derivatives" / "bench";
  write_thumbs(thumbs);

  RecordingEventSink events;
  TaskPools pools(2, 2);
  AppState app(events, pools);
  app.paths.data_dir = data;
  app.db = db::DbPool::open(data / "morvane-local.db");
  // Secrets are set up with an in-memory key store before the server starts.
  secrets::init(data, std::make_shared<platform::MemoryKeyStore>());
  fill_catalog(*app.db, thumbs);

  const uint16_t sync_port = free_port();
  // The chosen port is set before start_sync_server so the server listens there.
  sync::set_sync_port_for_tests(sync_port);
  sync::start_sync_server(app);
  const std::string token = sync::pairing_token();

  // The same page nginx serves statically.
  fs::path static_root = dir / "static";
  fs::create_directories(static_root);
  // Copies the flat thumbnail folder to static/thumb, so nginx serves /thumb/tN.jpg from it.
  fs::copy(thumbs, static_root / "thumb");
  {
    // The page comes from the running sync server, so nginx serves exactly the bytes the sync
    // server produced.
    auto page =
        platform::run_process({"curl", "-s", "-H", "x-catalog-token: " + token,
                               fmt::format("http://127.0.0.1:{}/manifest?limit=100", sync_port)});
    std::ofstream(static_root / "manifest.json", std::ios::binary) << page.out;
    std::printf("manifest page: %zu bytes; thumbnails: %zu bytes each on average\n",
                page.out.size(), [&] {
                  size_t total = 0;
                  for (int i = 1; i <= kThumbs; ++i) {
                    total += fs::file_size(thumbs / fmt::format("t{}.jpg", i));
                  }
                  // Integer division: the average is rounded down.
                  return total / kThumbs;
                }());
  }

  // The sync server addresses a thumbnail by asset id and nginx by file name; the same i names the
  // same image.
  std::vector<std::string> sync_thumbs, nginx_thumbs;
  for (int i = 1; i <= kThumbs; ++i) {
    sync_thumbs.push_back(fmt::format("/thumb/{}", i));
    nginx_thumbs.push_back(fmt::format("/thumb/t{}.jpg", i));
  }
  auto s_thumbs = wrk_script(dir, "sync-thumbs", sync_thumbs, token);
  auto n_thumbs = wrk_script(dir, "nginx-thumbs", nginx_thumbs, "");
  auto s_page = wrk_script(dir, "sync-manifest", {"/manifest?limit=100"}, token);
  auto n_page = wrk_script(dir, "nginx-manifest", {"/manifest.json"}, "");

  std::printf("wrk -t%d -c%d, %d s per run, loopback, %u processors\n", kWrkThreads, kConnections,
              seconds, std::thread::hardware_concurrency());
  // The sync server keeps running, idle, through the nginx runs that follow.
  WrkResult sync_t = run_wrk(*wrk, sync_port, s_thumbs, seconds);
  WrkResult sync_m = run_wrk(*wrk, sync_port, s_page, seconds);
  WrkResult nginx_t, nginx_m, nginx_t_ka, nginx_m_ka;
  {
    // Each nginx lives only in its block, so its destructor stops it before the next one starts.
    uint16_t port = free_port();
    Nginx server(*nginx, dir / "nginx-close", static_root, port, false);
    nginx_t = run_wrk(*wrk, port, n_thumbs, seconds);
    nginx_m = run_wrk(*wrk, port, n_page, seconds);
  }
  {
    uint16_t port = free_port();
    Nginx server(*nginx, dir / "nginx-keepalive", static_root, port, true);
    nginx_t_ka = run_wrk(*wrk, port, n_thumbs, seconds);
    nginx_m_ka = run_wrk(*wrk, port, n_page, seconds);
  }
  sync::stop_sync_server(app);

  std::printf("thumbnails\n");
  report("sync server", sync_t);
  report("nginx, one request per connection", nginx_t);
  report("nginx, keep-alive", nginx_t_ka);
  std::printf("manifest pages (limit=100)\n");
  report("sync server", sync_m);
  report("nginx static page, one per conn.", nginx_m);
  report("nginx static page, keep-alive", nginx_m_ka);
  auto ratio = [](const WrkResult& a, const WrkResult& b) {
    // A zero baseline rate, as when wrk output had no rate line, gives a ratio of 0 instead of
    // dividing by zero.
    return b.rate > 0 ? a.rate / b.rate : 0;
  };
  std::printf("ratio to nginx (one request per connection): thumbnails %.2f, manifest %.2f\n",
              ratio(sync_t, nginx_t), ratio(sync_m, nginx_m));
  std::printf("ratio to nginx (keep-alive): thumbnails %.2f, manifest %.2f\n",
              ratio(sync_t, nginx_t_ka), ratio(sync_m, nginx_m_ka));
  // Only sync server failures count; nginx failures are printed but do not change the exit status.
  bool failed = sync_t.failed + sync_m.failed > 0;
  if (failed) std::printf("FAILED: the sync server answered some requests with errors\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // workers end
  return failed ? 1 : 0;
}
