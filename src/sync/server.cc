#include "sync/server.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app_config.h"
#include "core/error.h"
#include "core/log.h"
#include "secrets/store.h"
#include "sync/http_server.h"
#include "sync/protocol.h"
#include "sync/slot.h"

namespace tessary::sync {
namespace {

constexpr std::chrono::milliseconds kWait{500};
constexpr size_t kIoThreads = 4;

std::atomic<uint16_t> g_test_port{0};

auto logger() {
  static const auto l = log::target(kLogTarget);
  return l;
}

struct WorkerContext {
  std::shared_ptr<HttpServer> server;
  std::shared_ptr<std::atomic<bool>> stop;
  SyncContext sync;
  int index = 0;
};

void run_sync_worker(WorkerContext ctx) {
  if (ctx.index == 0) {
    logger()->info("catalog sync server listening on :{} ({} workers)", ctx.server->port(),
                   kWorkerCount);
  }
  while (!ctx.stop->load(std::memory_order_acquire)) {
    std::optional<HttpRequest> request;
    try {
      request = ctx.server->receive(kWait);
    } catch (const std::exception& e) {
      logger()->warn("catalog sync recv: {}", e.what());
      break;
    }
    if (!request) continue;
    HttpResponse response;
    try {
      response = sync_request(*request, ctx.sync);
    } catch (const std::exception& e) {
      // Every route answers its own failures; this only keeps the worker alive.
      logger()->warn("catalog sync request failed: {}", e.what());
      response = json_response(500, database_error_body(e.what()));
    }
    ctx.server->respond(*request, std::move(response));
  }
}

std::string version_text() {
  return std::string(config::kVersion);
}

}  // namespace

uint16_t sync_port() {
  uint16_t p = g_test_port.load(std::memory_order_relaxed);
  return p != 0 ? p : kSyncPort;
}

void set_sync_port_for_tests(uint16_t port) {
  g_test_port.store(port);
}

std::string new_pairing_token() {
  unsigned char bytes[32];
  if (getentropy(bytes, sizeof bytes) != 0) {
    throw Error(fmt::format("rng: {}", std::strerror(errno)));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string pairing_token() {
  secrets::SecretStore* store = &secrets::store_for("the pairing token cannot be read");
  auto stored = store->secrets_get(secrets::kCatalogSyncTokenKey);
  if (stored && !stored->empty()) return *stored;
  logger()->warn(
      "catalog sync: no stored pairing token — minting a new one; any previously paired "
      "phone must re-scan");
  std::string token = new_pairing_token();
  try {
    store->secrets_set(secrets::kCatalogSyncTokenKey, token);
  } catch (const Error& e) {
    throw Error(e.message());
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  return token;
}

void start_sync_server(AppState& app) {
  SyncServerSlot& slot = app.sync_server;
  std::lock_guard lock(slot.mu);
  if (slot.broken) throw Error("poisoned lock: another task failed inside");
  if (slot.stop) return;
  // Stays set only when something unexpected escapes below, as a poisoned lock would.
  slot.broken = true;
  struct Clear {
    SyncServerSlot& s;
    bool done = false;
    ~Clear() {
      if (done) s.broken = false;
    }
  } clear{slot};

  auto fail = [&clear](std::string message) {
    clear.done = true;
    return Error(std::move(message));
  };

  std::string token;
  try {
    token = pairing_token();
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
  const uint16_t port = sync_port();
  std::shared_ptr<HttpServer> server;
  try {
    server = HttpServer::listen("0.0.0.0", port, kIoThreads);
  } catch (const std::exception& e) {
    throw fail(fmt::format("bind port {}: {}", port, e.what()));
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  SyncContext shared{token, version_text(), app.db};
  for (int i = 0; i < kWorkerCount; ++i) {
    try {
      std::thread worker(run_sync_worker, WorkerContext{server, stop, shared, i});
      pthread_setname_np(worker.native_handle(), fmt::format("catalog-sync-{}", i).c_str());
      worker.detach();
    } catch (const std::system_error& e) {
      // Workers already started would otherwise hold the port with no way to stop them.
      stop->store(true, std::memory_order_release);
      throw fail(e.code().message());
    }
  }
  slot.stop = std::move(stop);
  slot.server = server;
  clear.done = true;
}

void stop_sync_server(AppState& app) {
  SyncServerSlot& slot = app.sync_server;
  // Released after the lock: when the workers have all ended meanwhile, this is the last
  // share and its release waits for the answers still being sent.
  std::shared_ptr<HttpServer> server;
  std::lock_guard lock(slot.mu);
  if (slot.broken) return;
  auto stop = std::move(slot.stop);
  slot.stop.reset();
  server = slot.server.lock();
  slot.server.reset();
  if (stop) stop->store(true, std::memory_order_release);
  // The workers end within their wait, but the port is given up now, under the slot's
  // lock: a start that follows (turning sync off and on again) binds it without waiting.
  if (server) server->close_listener();
}

bool sync_server_running(AppState& app) {
  SyncServerSlot& slot = app.sync_server;
  std::lock_guard lock(slot.mu);
  return !slot.broken && slot.stop != nullptr;
}

}  // namespace tessary::sync
