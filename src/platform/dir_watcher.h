// A debounced, non-recursive folder watcher on inotify with one thread of its own.
//
// Changes of entries directly inside a watched folder are collected for `window` after the
// first one and then delivered together, each path once per batch, in the order first
// seen. A change of the watched folder itself (deleted, moved) is delivered as the
// folder's own path.
//
// inotify gives two spellings of one folder (a symlink, a trailing slash) the same watch.
// The watcher counts each spelling on that watch and reports changes under every spelling
// that is added, so removing one spelling neither silences nor renames the other.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessary::platform {

class DirWatcher {
 public:
  using BatchCallback = std::function<void(const std::vector<std::string>& paths)>;
  using ErrorCallback = std::function<void(const std::string& error)>;

  // Starts the watcher thread; throws tessary::Error when inotify cannot be set up.
  static std::unique_ptr<DirWatcher> create(std::chrono::milliseconds window,
                                            BatchCallback on_batch, ErrorCallback on_error);
  virtual ~DirWatcher() = default;

  // Watches `dir` (non-recursively) under this spelling; throws tessary::Error with the
  // system's reason when the folder cannot be watched.
  virtual void add(const std::string& dir) = 0;
  // Drops one use of this spelling; the watch ends with its last spelling.
  virtual void remove(const std::string& dir) = 0;
};

}  // namespace tessary::platform
