// The slot that holds the running catalog sync server: empty while none runs, else the
// server's stop flag. One lives in the application state; its mutex orders starts and
// stops (sync/server.h).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace tessary::sync {

struct SyncServerSlot {
  std::mutex mu;
  std::shared_ptr<std::atomic<bool>> stop;  // set while a server runs
  // An unexpected failure left the slot half-changed; starts refuse from then on.
  bool broken = false;
};

}  // namespace tessary::sync
