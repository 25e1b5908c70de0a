// An application state with a real database in a temporary folder and the real command
// table, for calling commands by name the way the UI does.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "commands/registry.h"
#include "db/pool.h"
#include "dispatcher.h"
#include "support/temp_dir.h"

namespace tessary::testing {

struct CommandReply {
  bool ok = false;
  ipc::Json value;  // the result, or the error text as a JSON string
};

class CommandFixture {
 public:
  CommandFixture();
  virtual ~CommandFixture() = default;

  // Dispatches `name` with `args` and waits for the reply.
  CommandReply call(const std::string& name, const ipc::Json& args = ipc::Json::object());

  // The result of a command that must succeed.
  ipc::Json ok(const std::string& name, const ipc::Json& args = ipc::Json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.value;
    return r.value;
  }

  // The error text of a command that must fail.
  std::string error(const std::string& name, const ipc::Json& args = ipc::Json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args << ": " << r.value;
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }

  db::DbPool& db() { return *app_.db; }
  AppState& app() { return app_; }

 protected:
  TempDir home_;
  RecordingEventSink events_;
  TaskPools pools_{2, 2};
  AppState app_;
  Dispatcher dispatcher_;
};

}  // namespace tessary::testing
