/*
 * Implements DirWatcher with one inotify descriptor and one eventfd, both polled by a private
 * thread. add and remove run on other threads and keep a map from watch descriptor to the
 * spellings registered on it. A mutex guards that map, and the thread takes it too when it turns
 * an event into paths. The thread gathers paths into a batch, starts a timer at the first one and
 * hands over the whole batch once the window has passed. The destructor signals the eventfd, waits
 * for the thread, and only then closes both descriptors.
 */
#include "platform/dir_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/error.h"

namespace tessary::platform {
namespace {

// IN_ONLYDIR makes add fail for anything that is not a directory.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string join(const std::string& dir, std::string_view name) {
  // Avoids a doubled slash when the spelling already ends in "/".
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

class InotifyWatcher final : public DirWatcher {
 public:
  InotifyWatcher(std::chrono::milliseconds window, BatchCallback on_batch,
                 ErrorCallback on_error)
      : window_(window), on_batch_(std::move(on_batch)), on_error_(std::move(on_error)) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) throw Error(std::strerror(errno));
    stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_ < 0) {
      int e = errno;
      ::close(inotify_);
      throw Error(std::strerror(e));
    }
    // Started last, once both descriptors are valid, since the loop polls them from its first
    // step.
    thread_ = std::thread([this] { loop(); });
  }

  ~InotifyWatcher() override {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    // Closing comes after join, so the thread never polls a closed descriptor; a batch still open
    // at this point is dropped.
    thread_.join();
    ::close(inotify_);
    ::close(stop_);
  }

  void add(const std::string& dir) override {
    std::lock_guard lock(mu_);
    int wd = ::inotify_add_watch(inotify_, dir.c_str(), kMask);
    if (wd < 0) throw Error(fmt::format("{}: {}", dir, std::strerror(errno)));
    // "/a" and "/a/" get the same descriptor and land in one list; adding "/a" twice counts it as
    // 2, so it takes two removes to drop it.
    auto& spellings = watches_[wd];
    auto it = std::find_if(spellings.begin(), spellings.end(),
                           [&](const auto& s) { return s.first == dir; });
    if (it == spellings.end()) {
      spellings.emplace_back(dir, 1);
    } else {
      ++it->second;
    }
  }

  void remove(const std::string& dir) override {
    std::lock_guard lock(mu_);
    for (auto w = watches_.begin(); w != watches_.end(); ++w) {
      auto& spellings = w->second;
      auto it = std::find_if(spellings.begin(), spellings.end(),
                             [&](const auto& s) { return s.first == dir; });
      if (it == spellings.end()) continue;
      if (--it->second == 0) spellings.erase(it);
      // After the last spelling goes, the kernel watch is removed and the entry erased at once, so
      // the IN_IGNORED event that follows finds no entry and yields no paths. Removing a spelling
      // that was never added does nothing.
      if (spellings.empty()) {
        ::inotify_rm_watch(inotify_, w->first);
        watches_.erase(w);
      }
      return;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  void loop() {
    std::vector<std::string> batch;
    std::set<std::string> seen;
    // The end of the open batch's window; `pending` tells whether a batch is open.
    bool pending = false;
    Clock::time_point deadline{};
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      int timeout = -1;
      if (pending) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // With no open batch, poll waits with no time limit; with an open batch, it waits only for
        // the time left, never below 0.
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      int r = ::poll(fds, 2, timeout);
      if (r < 0 && errno != EINTR) {
        on_error_(std::strerror(errno));
        return;
      }
      if (fds[1].revents != 0) return;
      if (r > 0 && (fds[0].revents & POLLIN) != 0) {
        ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n < 0 && errno != EAGAIN && errno != EINTR) on_error_(std::strerror(errno));
        // Each record is the fixed header plus ev->len name bytes, so the offset steps by both.
        for (ssize_t off = 0; n > 0 && off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if ((ev->mask & IN_Q_OVERFLOW) != 0) {
            on_error_("event queue overflowed; some changes were not seen");
            continue;
          }
          for (auto& path : paths_of(*ev)) {
            if (seen.insert(path).second) batch.push_back(std::move(path));
          }
          // The first path sets the deadline and later ones do not move it: with a 500 ms window,
          // changes at 0 and 400 ms go out together near 500 ms, and a change at 600 ms opens the
          // next batch.
          if (!batch.empty() && !pending) {
            pending = true;
            deadline = Clock::now() + window_;
          }
        }
      }
      if (pending && Clock::now() >= deadline) {
        // on_batch_ runs on this watcher thread.
        on_batch_(batch);
        batch.clear();
        seen.clear();
        pending = false;
      }
    }
  }

  // The changed paths of one event, one per spelling of its folder.
  std::vector<std::string> paths_of(const inotify_event& ev) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    auto w = watches_.find(ev.wd);
    if (w == watches_.end()) return out;
    // An event on the folder itself, or one without a name, reports the folder's own path under
    // each spelling.
    bool self = (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0 || ev.len == 0;
    for (const auto& [dir, count] : w->second) {
      out.push_back(self ? dir : join(dir, ev.name));
    }
    // The kernel ends the watch after the folder goes away.
    if ((ev.mask & IN_IGNORED) != 0) {
      out.clear();
      watches_.erase(w);
    }
    return out;
  }

  const std::chrono::milliseconds window_;
  BatchCallback on_batch_;
  ErrorCallback on_error_;
  int inotify_ = -1;
  int stop_ = -1;
  std::mutex mu_;
  // Maps each watch descriptor to every added spelling of that folder with its add count; guarded
  // by mu_.
  std::map<int, std::vector<std::pair<std::string, unsigned>>> watches_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DirWatcher> DirWatcher::create(std::chrono::milliseconds window,
                                               BatchCallback on_batch, ErrorCallback on_error) {
  return std::make_unique<InotifyWatcher>(window, std::move(on_batch), std::move(on_error));
}

}  // namespace tessary::platform
