// The command dispatcher: a fixed table from command name to body.
//
// Names match exactly (byte-wise, case-sensitive). Four commands run inline on the
// calling thread (force_quit, set_pairmark_active, dir_watch_subscribe,
// dir_watch_unsubscribe); every other body runs on the worker pool. A body reads its
// arguments (ipc::Args) and state first, then works, and returns JSON or throws; the
// reply resolves with the JSON or rejects with the error's outermost message.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.h"
#include "ipc/args.h"
#include "ipc/payload.h"

namespace tessary {

// What a command body receives.
struct Call {
  AppState& app;
  const ipc::Args& args;
  std::string_view webview;  // label of the calling web view

  // The database pool; fails with the unregistered-state error when setup has not
  // registered it.
  db::DbPool& db() const;
};

using CommandBody = std::function<ipc::Json(const Call&)>;

enum class CommandKind { kAsync, kInline };

struct Invocation {
  std::string command;
  ipc::Payload payload;
  std::string webview = "main";
  std::function<void(ipc::Json)> resolve;
  std::function<void(std::string)> reject;
};

class CommandTable {
 public:
  // Adds a command; each command module registers its own in its register function.
  void add(std::string_view name, CommandBody body, CommandKind kind = CommandKind::kAsync);

  struct Entry {
    std::string name;
    CommandKind kind;
    CommandBody body;
  };
  // The entry for `name`, or null. No allocation.
  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::vector<Entry> entries_;  // sorted by name
};

// The error for a state parameter whose state is not registered.
Error unregistered_state(std::string_view parameter, std::string_view command);

class Dispatcher {
 public:
  Dispatcher(AppState& app, CommandTable table) : app_(app), table_(std::move(table)) {}

  // Hands the invocation to its command. Unknown name: rejects the call with
  // "Command {} not found" and returns false.
  bool dispatch(Invocation&& inv);

  const CommandTable& table() const { return table_; }

 private:
  AppState& app_;
  CommandTable table_;
};

// Runs one body and replies; shared by the inline and pooled paths.
void run_command(AppState& app, const CommandBody& body, Invocation& inv);

}  // namespace tessary
