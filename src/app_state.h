// The application state that commands, handlers and background tasks share. One value
// lives for the whole process; setup fills the slots in its fixed order, and a slot that
// stays empty means its service is off (a command that needs it says so).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "core/events.h"
#include "core/task_pools.h"
#include "platform/resources.h"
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

struct AppPaths {
  std::filesystem::path data_dir;   // application data folder (database, secrets, derivatives)
  std::filesystem::path cache_dir;  // cache root (browse caches)
  // The application's resource folder (models, helper programs); empty when unknown.
  std::filesystem::path resource_dir;
};

struct AppState {
  AppState(EventSink& event_sink, TaskPools& task_pools) : events(event_sink), pools(task_pools) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  EventSink& events;
  TaskPools& pools;
  AppPaths paths;
  // How resources (ExifTool, models, helper programs) are found: walking up from the
  // working folder only in developer builds.
  platform::ResourceLookup resources = platform::ResourceLookup::for_this_build();

  // A face-matching run is in progress: Quit and window close ask the UI first.
  std::atomic<bool> pairmark_active{false};

  std::shared_ptr<db::DbPool> db;  // registered by setup once the database is open
  std::shared_ptr<DirWatchState> dir_watch;            // registered when the watcher starts
  std::shared_ptr<catalog::VolumeIdentities> volumes;  // which drive is mounted where
  std::shared_ptr<face::LocalEngine> engine;           // registered only when it loaded
  sync::SyncServerSlot sync_server;  // the catalog sync server, while one runs
};

}  // namespace tessary
