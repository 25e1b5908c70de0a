// Spreading a benchmark's work over every core.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace bench {

inline unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Runs fn(i) for i in 0..n-1 on all cores.
template <class F>
void parallel_for(int n, F fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < cores(); ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < n; i = next++) fn(i);
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace bench
