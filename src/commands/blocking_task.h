// Running a command's work on the blocking pool.
#pragma once

#include <string_view>
#include <utility>

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>

#include "core/error.h"
#include "dispatcher.h"

namespace tessary {

// Runs `work` on the blocking pool (right here when already on it) and returns its
// result. The work's own failures (tessary::Error, database errors) pass unchanged;
// anything else means the task itself failed and becomes "<join_context>: <description>".
template <class F>
auto on_blocking_pool(const Call& c, std::string_view join_context, F&& work) {
  try {
    return c.app.pools.blocking(std::forward<F>(work));
  } catch (const Error&) {
    throw;
  } catch (const SQLite::Exception&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(fmt::format("{}: {}", join_context, e.what()));
  }
}

}  // namespace tessary
