// The asynchronous runtime: a worker pool for command bodies and background tasks, and
// a separate blocking pool for long or blocking work (ingest, previews, ExifTool, FTP).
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
  template <class F>
  auto blocking(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto result = task.get_future();
    asio::post(blocking_, [&task] { task(); });
    return result.get();
  }

  // Waits until every queued task has run (tests and tools).
  void join();

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

}  // namespace tessary
