// The slot that holds the running catalog sync server: empty while none runs, else the
// server's stop flag and a weak reference to its HTTP server (the workers own it). One lives in the
// application state; its mutex orders starts and stops (sync/server.h).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace tessary::sync {

class HttpServer;

struct SyncServerSlot {
  std::mutex mu;
  std::shared_ptr<std::atomic<bool>> stop;  // set while a server runs
  std::weak_ptr<HttpServer> server;         // lets a stop close the listening socket at once
  // An unexpected failure left the slot half-changed; starts refuse from then on.
  bool broken = false;
};

}  // namespace tessary::sync
