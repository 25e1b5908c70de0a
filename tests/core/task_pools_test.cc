// The blocking pool's rule: work already on the blocking pool that asks the blocking pool
// for more runs it right there, so nested waits never take every thread.
#include "core/task_pools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tessary {
namespace {

// Waits for every future; a deadlock ends the test program with a failure instead of
// hanging it (the stuck pool threads could never be joined).
template <class T>
void wait_or_die(std::vector<std::future<T>>& futures, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto& f : futures) {
    if (f.wait_until(deadline) != std::future_status::ready) {
      std::cerr << "deadlock: callers still waiting after " << limit.count() << " s\n";
      std::_Exit(1);
    }
  }
}

TEST(BlockingPool, NestedWorkRunsInlineOnTheSameThread) {
  TaskPools pools(1, 2);
  EXPECT_FALSE(TaskPools::on_blocking_pool());
  auto [outer, inner, inner_flag] = pools.blocking([&] {
    auto outer_id = std::this_thread::get_id();
    auto [inner_id, flag] = pools.blocking(
        [] { return std::make_pair(std::this_thread::get_id(), TaskPools::on_blocking_pool()); });
    return std::make_tuple(outer_id, inner_id, flag);
  });
  EXPECT_NE(outer, std::this_thread::get_id());
  EXPECT_EQ(inner, outer);
  EXPECT_TRUE(inner_flag);
  EXPECT_FALSE(TaskPools::on_blocking_pool()) << "the mark ends with the work";

  // A failure of the inline work reaches its caller, which stays on the pool.
  bool still_on_pool = false;
  EXPECT_THROW(pools.blocking([&] {
    try {
      pools.blocking([]() -> int { throw std::runtime_error("inner"); });
    } catch (...) {
      still_on_pool = TaskPools::on_blocking_pool();
      throw;
    }
  }),
               std::runtime_error);
  EXPECT_TRUE(still_on_pool);
}

TEST(BlockingPool, MoreNestingCallersThanThreadsAllFinish) {
  TaskPools pools(2, 2);
  constexpr int kCallers = 6;
  std::vector<std::future<int>> done;
  for (int i = 0; i < kCallers; ++i) {
    done.push_back(std::async(std::launch::async, [&pools, i] {
      return pools.blocking([&pools, i] {
        // Both threads are busy with callers like this one when the nested work comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return pools.blocking([i] { return i * 10; }) + 1;
      });
    }));
  }
  wait_or_die(done, std::chrono::seconds(30));
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(done[i].get(), i * 10 + 1);
}

}  // namespace
}  // namespace tessary
