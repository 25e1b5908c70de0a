/*
 * Sizes the two thread pools and defines the per-thread depth counter that blocking() reads; the
 * destructor joins the worker pool, then the blocking pool.
 */
#include "core/task_pools.h"

#include <algorithm>
#include <thread>

namespace tessary {
namespace {
// hardware_concurrency may return 0; the floor of 2 gives at least 2 workers and 4 blocking
// threads.
size_t processors() { return std::max<size_t>(2, std::thread::hardware_concurrency()); }
}  // namespace

thread_local int TaskPools::blocking_depth_ = 0;

TaskPools::TaskPools() : TaskPools(processors(), 2 * processors()) {}

TaskPools::TaskPools(size_t workers, size_t blocking) : workers_(workers), blocking_(blocking) {}

TaskPools::~TaskPools() { join(); }

void TaskPools::join() {
  workers_.join();
  blocking_.join();
}

}  // namespace tessary
