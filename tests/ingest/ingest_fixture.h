// An application state with a real database, the real command table and an event sink
// that lets a test act when a given event arrives (cancel, a second ingest, a file
// removed after the scan).
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "catalog/volume_identities.h"
#include "commands/registry.h"
#include "db/pool.h"
#include "dispatcher.h"
#include "support/command_fixture.h"
#include "support/temp_dir.h"

namespace tessary::testing {

// Keeps only catalog-ingest-progress payloads and drops every other event.
class HookedEventSink : public EventSink {
 public:
  using Hook = std::function<void(const nlohmann::ordered_json&)>;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept override {
    if (event != "catalog-ingest-progress") return;
    // The hook is copied under the lock and called after the lock is released, so a hook can issue
    // commands or read progress without blocking on mu_.
    Hook hook;
    {
      std::lock_guard lock(mu_);
      progress_.push_back(payload);
      hook = hook_;
    }
    if (hook) hook(payload);
  }
  void set_hook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  // Returns a copy, so callers can iterate while emits keep arriving.
  std::vector<nlohmann::ordered_json> progress() const {
    std::lock_guard lock(mu_);
    return progress_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    progress_.clear();
  }

 private:
  mutable std::mutex mu_;
  Hook hook_;
  std::vector<nlohmann::ordered_json> progress_;
};

class IngestFixture {
 public:
  // app_ is built from events_ and pools_, and dispatcher_ from app_, so these members must stay
  // declared in that order.
  IngestFixture() : app_(events_, pools_), dispatcher_(app_, build_command_table()) {
    app_.paths.data_dir = home_ / "data";
    app_.paths.cache_dir = home_ / "cache";
    app_.db = db::DbPool::open(app_.paths.data_dir / "morvane-local.db");
    app_.volumes = std::make_shared<catalog::VolumeIdentities>(
        std::make_shared<platform::SystemVolumeProbe>());
  }

  // Blocks until resolve or reject fills the promise; the lambdas refer to the local promise,
  // which lives until answer.get() returns.
  CommandReply call(const std::string& name, const ipc::Json& args = ipc::Json::object()) {
    std::promise<CommandReply> reply;
    Invocation inv;
    inv.command = name;
    inv.payload = args;
    inv.resolve = [&reply](ipc::Json v) { reply.set_value({true, std::move(v)}); };
    inv.reject = [&reply](std::string e) { reply.set_value({false, std::move(e)}); };
    auto answer = reply.get_future();
    dispatcher_.dispatch(std::move(inv));
    return answer.get();
  }

  // Clears recorded progress so each run's events are read alone; any hook set stays in place.
  CommandReply ingest(const std::filesystem::path& root) {
    events_.clear();
    return call("catalog_ingest", {{"root", root.string()}});
  }

  // Reads the first column of the first row as a 64-bit integer.
  int64_t count(const std::string& sql) {
    auto conn = app_.db->writer();
    return conn->execAndGet(sql).getInt64();
  }

  HookedEventSink& events() { return events_; }
  AppState& app() { return app_; }
  db::DbPool& db() { return *app_.db; }

 protected:
  TempDir home_;
  HookedEventSink events_;
  TaskPools pools_{2, 2};
  AppState app_;
  Dispatcher dispatcher_;
};

}  // namespace tessary::testing
