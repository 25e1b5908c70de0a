/*
 * Commands are registered by name in a table kept sorted by name, and dispatch looks each
 * Invocation up there. Unknown names are rejected at once. Inline commands run on the calling
 * thread, and the others are handed with their Invocation to app_.pools. run_command either
 * resolves with the body's result or rejects with the exception's text.
 */
#include "dispatcher.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"

namespace tessary {

// The error thrown here reaches run_command's catch, so a command that needs the pool when none is
// set is rejected.
db::DbPool& Call::db() const {
  if (!app.db) throw unregistered_state("pool", args.command());
  return *app.db;
}

Error unregistered_state(std::string_view parameter, std::string_view command) {
  return Error(fmt::format("state `{}` is not available for command `{}`", parameter, command));
}

// Inserting at the lower_bound position keeps entries_ sorted, which find's binary search relies
// on. A duplicate name throws before any insert, leaving the table unchanged.
void CommandTable::add(std::string_view name, CommandBody body, CommandKind kind) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it != entries_.end() && it->name == name) {
    throw Error(fmt::format("command {} registered twice", name));
  }
  entries_.insert(it, Entry{std::string(name), kind, std::move(body)});
}

// lower_bound can land on the next larger name, so equality is checked before returning the entry.
const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  return it != entries_.end() && it->name == name ? &*it : nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.name);
  return out;
}

// The caller receives only what(); the fuller message goes to the debug log.
void run_command(AppState& app, const CommandBody& body, Invocation& inv) {
  static const auto logger = log::target("tessary_desktop_lib::dispatcher");
  ipc::Args args(inv.command, inv.payload);
  Call call{app, args, inv.webview};
  ipc::Json result;
  try {
    result = body(call);
  } catch (const std::exception& e) {
    logger->debug("command {} failed: {}", inv.command, full_message(e));
    inv.reject(e.what());
    return;
  }
  inv.resolve(std::move(result));
}

bool Dispatcher::dispatch(Invocation&& inv) {
  const CommandTable::Entry* entry = table_.find(inv.command);
  if (entry == nullptr) {
    inv.reject(fmt::format("Command {} not found", inv.command));
    return false;
  }
  if (entry->kind == CommandKind::kInline) {
    run_command(app_, entry->body, inv);
    return true;
  }
  // The task keeps a pointer into entries_. Because entries_ is a vector, an add after dispatching
  // starts can move the entries and leave that pointer invalid.
  app_.pools.spawn([this, entry, inv = std::move(inv)]() mutable {
    run_command(app_, entry->body, inv);
  });
  return true;
}

}  // namespace tessary
