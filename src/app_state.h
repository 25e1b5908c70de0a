// The application state that commands, handlers and background tasks share. One value
// lives for the whole process; setup fills the slots in its fixed order, and a slot that
// stays empty means its service is off (a command that needs it says so).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "core/events.h"
#include "core/task_pools.h"
#include "sync/slot.h"

namespace tessary {

namespace db {
class DbPool;
}
struct DirWatchState;
namespace catalog {
class VolumeIdentities;
}
namespace face {
struct LocalEngine;
}

#ifdef TESSARY_DEV_LOOKUPS
inline constexpr bool kDevLookupsDefault = true;
#else
inline constexpr bool kDevLookupsDefault = false;
#endif

struct AppPaths {
  std::filesystem::path data_dir;   // application data folder (database, secrets, derivatives)
  std::filesystem::path cache_dir;  // cache root (browse caches)
  // The application's resource folder (models, helper programs); empty when unknown.
  std::filesystem::path resource_dir;
  // Developer look-ups: resources missing from the resource folder are also looked for by
  // walking up from the working folder. Developer builds only.
  bool dev_lookups = kDevLookupsDefault;
};

struct AppState {
  AppState(EventSink& event_sink, TaskPools& task_pools) : events(event_sink), pools(task_pools) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  EventSink& events;
  TaskPools& pools;
  AppPaths paths;

  // A face-matching run is in progress: Quit and window close ask the UI first.
  std::atomic<bool> pairmark_active{false};

  std::shared_ptr<db::DbPool> db;  // registered by setup once the database is open
  std::shared_ptr<DirWatchState> dir_watch;            // registered when the watcher starts
  std::shared_ptr<catalog::VolumeIdentities> volumes;  // which drive is mounted where
  std::shared_ptr<face::LocalEngine> engine;           // registered only when it loaded
  sync::SyncServerSlot sync_server;  // the catalog sync server, while one runs
};

}  // namespace tessary
