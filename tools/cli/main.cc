// tessary-cli: runs the application core without a window.
//
//   tessary-cli [--home DIR] invoke NAME ['JSON']   prints the result on stdout; an error
//                                                   text on stderr and exit status 1
//   tessary-cli [--home DIR] serve                  one invocation per stdin line:
//                                                   {"id":…,"cmd":…,"args":…}; replies on
//                                                   stdout as {"id":…,"ok":…} or
//                                                   {"id":…,"error":…}
//
// --home DIR makes DIR the home folder (data and cache folders below it). Events go to
// stderr as JSON lines {"event":…,"payload":…}.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "commands/registry.h"
#include "core/log.h"
#include "core/process_exit.h"
#include "dispatcher.h"
#include "setup.h"

namespace {

using tessary::ipc::Json;

// Writes each event as one JSON line on stderr. The mutex keeps lines from concurrent emitters
// whole, and any exception from building or writing the line is swallowed because emit is
// noexcept.
class StderrEventSink : public tessary::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) noexcept override {
    try {
      std::string line = Json{{"event", event}, {"payload", payload}}.dump() + "\n";
      std::lock_guard lock(mu_);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    } catch (...) {
    }
  }

 private:
  std::mutex mu_;
};

// Status 2 marks a usage or argument error, kept apart from 1 for a rejected invocation.
int usage() {
  std::fputs(
      "usage: tessary-cli [--home DIR] invoke NAME ['JSON']\n"
      "       tessary-cli [--home DIR] serve\n",
      stderr);
  return 2;
}

// Both streams are flushed by hand because exit_now ends the process without destroying the
// objects built in main.
[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  tessary::exit_now(code);
}

// Invalid JSON arguments return 2 before anything is dispatched; otherwise this blocks until
// resolve or reject sets the promise. The callbacks capture reply by reference, so reply has to
// stay alive until answer.get() returns.
int invoke(tessary::Dispatcher& dispatcher, const std::string& name, const std::string& text) {
  tessary::ipc::Payload payload;
  try {
    payload = tessary::ipc::parse_payload(text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "invalid JSON arguments: %s\n", e.what());
    return 2;
  }
  std::promise<std::pair<bool, std::string>> reply;
  tessary::Invocation inv;
  inv.command = name;
  inv.payload = std::move(payload);
  inv.resolve = [&reply](Json v) { reply.set_value({true, v.dump()}); };
  inv.reject = [&reply](std::string e) { reply.set_value({false, std::move(e)}); };
  auto answer = reply.get_future();
  dispatcher.dispatch(std::move(inv));
  auto [ok, text_out] = answer.get();
  // A result goes to stdout with status 0; a rejection message goes to stderr with status 1.
  std::fputs(text_out.c_str(), ok ? stdout : stderr);
  std::fputc('\n', ok ? stdout : stderr);
  return ok ? 0 : 1;
}

// Writes a ready line, then dispatches each stdin line without waiting for it, so replies can come
// out of order and are matched by id. After input ends it waits for every dispatched request.
int serve(tessary::Dispatcher& dispatcher) {
  std::mutex out_mu;
  // Shared by all reply callbacks; the lock keeps each reply line whole when callbacks overlap.
  auto write_line = [&out_mu](const Json& j) {
    std::string line = j.dump() + "\n";
    std::lock_guard lock(out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  write_line(Json{{"ready", true}});
  std::string line;
  std::vector<std::future<void>> pending;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    Json msg;
    try {
      msg = tessary::ipc::parse_payload(line);
    } catch (const std::exception& e) {
      // An unparsable line still gets a reply, with a null id because none could be read.
      write_line(Json{{"id", nullptr}, {"error", std::string("invalid request: ") + e.what()}});
      continue;
    }
    // A missing id gives a null id, a missing cmd an empty command name, and missing args an empty
    // object.
    Json id = msg.value("id", Json());
    // Shared because the resolve and reject lambdas each copy it; whichever runs sets the value.
    auto done = std::make_shared<std::promise<void>>();
    pending.push_back(done->get_future());
    tessary::Invocation inv;
    inv.command = msg.value("cmd", "");
    inv.payload = msg.contains("args") ? msg["args"] : Json::object();
    inv.resolve = [=](Json v) {
      write_line(Json{{"id", id}, {"ok", std::move(v)}});
      done->set_value();
    };
    inv.reject = [=](std::string e) {
      write_line(Json{{"id", id}, {"error", std::move(e)}});
      done->set_value();
    };
    dispatcher.dispatch(std::move(inv));
  }
  // Waiting here keeps out_mu and write_line alive until every callback has written its reply.
  for (auto& f : pending) f.wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tessary::log::install();
  tessary::install_abort_handler();
  tessary::install_terminate_handler();

  int i = 1;
  // --home is recognised only as the very first argument and only when a value follows it; the XDG
  // variables are cleared so the data and cache folders fall below the new home.
  if (i + 1 < argc && std::string(argv[i]) == "--home") {
    ::setenv("HOME", argv[i + 1], 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    i += 2;
  }
  if (i >= argc) return usage();
  std::string mode = argv[i++];
  if (mode != "invoke" && mode != "serve") return usage();
  // invoke needs a NAME; its JSON argument defaults to "{}".
  if (mode == "invoke" && i >= argc) return usage();

  StderrEventSink events;
  // The process ends with exit_now: nothing below is destroyed, so background tasks never
  // hold up the exit.
  tessary::TaskPools pools;
  tessary::AppState app(events, pools);
  tessary::setup_services(app);
  tessary::Dispatcher dispatcher(app, tessary::build_command_table());

  // finish never returns, so the code below runs only in invoke mode.
  if (mode == "serve") finish(serve(dispatcher));
  std::string name = argv[i++];
  std::string args = i < argc ? argv[i] : "{}";
  finish(invoke(dispatcher, name, args));
}
