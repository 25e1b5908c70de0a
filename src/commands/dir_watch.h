// Folder watching for the UI: `dir_watch_subscribe` / `dir_watch_unsubscribe` (answered
// inline) and the event `dir-changed` {path} for a folder whose entries changed.
// Subscriptions are counted per path text; a folder is watched while its count is positive.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dispatcher.h"
#include "platform/dir_watcher.h"

namespace tessary {

struct DirWatchState {
  std::mutex mu;
  std::unique_ptr<platform::DirWatcher> watcher;
  std::map<std::string, unsigned, std::less<>> subscriptions;
};

// Creates the watcher (250 ms batches) and registers its state; throws tessary::Error
// "dir watcher init failed: {}" when the watcher cannot be created.
void install_dir_watch(AppState& app);

// The folders a batch of changed paths announces: each path's parent, once, in order,
// valid UTF-8 only.
std::vector<std::string> folders_to_announce(const std::vector<std::string>& changed);

void register_dir_watch_commands(CommandTable& table);

}  // namespace tessary
