// The asynchronous runtime: a worker pool for command bodies and background tasks, and
// a separate blocking pool for long or blocking work (ingest, previews, ExifTool, FTP).
//
// Code already running on the blocking pool never waits for the blocking pool: once every
// one of its threads waited so, nothing would run. `blocking` therefore runs the work
// inline when called from a blocking-pool thread (of any `TaskPools`).
#pragma once

#include <functional>
#include <future>
#include <type_traits>

#include <chrono>
#include <memory>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace tessary {

class TaskPools {
 public:
  // Sizes default to the processor count (at least 2) for workers and 2x for blocking.
  TaskPools();
  TaskPools(size_t workers, size_t blocking);
  TaskPools(const TaskPools&) = delete;
  TaskPools& operator=(const TaskPools&) = delete;
  ~TaskPools();

  // Runs `fn` on a worker thread; returns at once.
  void spawn(std::function<void()> fn) { asio::post(workers_, std::move(fn)); }

  // Runs `fn` on a worker thread once `delay` has passed; returns at once. No thread
  // waits meanwhile.
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<asio::steady_timer>(workers_.get_executor(), delay);
    timer->async_wait([timer, fn = std::move(fn)](const std::error_code&) { fn(); });
  }

  // Runs `fn` on the blocking pool and waits for its result (or rethrows its exception).
  // On a blocking-pool thread already, runs `fn` right there instead.
  template <class F>
  auto blocking(F&& fn) -> std::invoke_result_t<F> {
    if (on_blocking_pool()) return std::invoke(std::forward<F>(fn));
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto result = task.get_future();
    asio::post(blocking_, [&task] {
      BlockingPoolScope scope;
      task();
    });
    return result.get();
  }

  // Runs `fn` on the blocking pool; returns at once. Whoever needs its outcome collects it
  // (a queue, a promise): `fn` must not let an exception escape.
  void spawn_blocking(std::function<void()> fn) {
    asio::post(blocking_, [fn = std::move(fn)] {
      BlockingPoolScope scope;
      fn();
    });
  }

  // True on a thread while it runs work of a blocking pool.
  static bool on_blocking_pool() { return blocking_depth_ > 0; }

  // Waits until every queued task has run (tests and tools).
  void join();

 private:
  // Marks the current thread as running blocking-pool work for its lifetime.
  struct BlockingPoolScope {
    BlockingPoolScope() { ++blocking_depth_; }
    ~BlockingPoolScope() { --blocking_depth_; }
    BlockingPoolScope(const BlockingPoolScope&) = delete;
    BlockingPoolScope& operator=(const BlockingPoolScope&) = delete;
  };
  static thread_local int blocking_depth_;

  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

}  // namespace tessary
