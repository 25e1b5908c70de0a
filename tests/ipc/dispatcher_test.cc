/*
 * Tests of the dispatcher, which looks a command up by name in a table and answers through the
 * invocation's resolve or reject callback. The fixture's `call` helper turns those callbacks into
 * one blocking `Reply`. The tests cover exact name matching, refused arguments, which thread runs
 * inline and pooled commands, how body errors reach the caller, calls that run side by side, and
 * duplicate names in the table.
 */
#include "dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/registry.h"

namespace tessary {
namespace {

// The outcome of one dispatch: `ok` tells which callback fired. A rejection's text is stored as a
// JSON string, so `value` compares equal to a `std::string`.
struct Reply {
  bool ok;
  ipc::Json value;  // the result, or the error text as a JSON string
};

class DispatcherTest : public ::testing::Test {
 protected:
  // `events_` and `pools_` are declared before `app_`, so both are built before `AppState` is
  // given them.
  DispatcherTest() : app_(events_, pools_) {}

  // Dispatches and waits for the reply.
  Reply call(Dispatcher& d, const std::string& name, const std::string& payload,
             bool* handled = nullptr) {
    // The callbacks capture `p` by reference, so `call` must not return before one of them has
    // fired. The `f.get()` at the end waits for that.
    std::promise<Reply> p;
    Invocation inv;
    inv.command = name;
    inv.payload = ipc::parse_payload(payload);
    inv.resolve = [&p](ipc::Json v) { p.set_value({true, std::move(v)}); };
    inv.reject = [&p](std::string e) { p.set_value({false, std::move(e)}); };
    auto f = p.get_future();
    // The result tells whether a handler was found for the name. An unknown name still answers
    // through `reject`, so the future is always set.
    bool h = d.dispatch(std::move(inv));
    if (handled) *handled = h;
    // For pooled commands this waits for the pool thread to resolve or reject.
    return f.get();
  }

  RecordingEventSink events_;
  TaskPools pools_{2, 2};
  AppState app_;
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  Dispatcher d(app_, build_command_table());
  // The list has case changes, leading and trailing spaces, a prefix and the empty name. None of
  // them may match `set_pairmark_active`.
  for (const char* name : {"Set_pairmark_active", "set_pairmark_active ", " set_pairmark_active",
                           "set_pairmark", "SET_PAIRMARK_ACTIVE", ""}) {
    bool handled = true;
    Reply r = call(d, name, "{}", &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, std::string("Command ") + name + " not found");
  }
}

TEST_F(DispatcherTest, SetPairmarkActiveStoresTheFlag) {
  Dispatcher d(app_, build_command_table());
  Reply on = call(d, "set_pairmark_active", R"({"active": true})");
  EXPECT_TRUE(on.ok);
  EXPECT_TRUE(on.value.is_null());
  EXPECT_TRUE(app_.pairmark_active.load());
  Reply off = call(d, "set_pairmark_active", R"({"active": false})");
  EXPECT_TRUE(off.ok);
  EXPECT_FALSE(app_.pairmark_active.load());

  // The flag is set to true first, so a refused call that wrote false would show up.
  app_.pairmark_active = true;
  Reply bad = call(d, "set_pairmark_active", R"({"active": "yes"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value,
            "invalid args `active` for command `set_pairmark_active`: invalid type: string "
            "\"yes\", expected a boolean");
  EXPECT_TRUE(app_.pairmark_active.load()) << "a refused call leaves the flag unchanged";
}

TEST_F(DispatcherTest, InlineCommandsRunOnTheCallingThreadOthersOnThePool) {
  CommandTable table;
  auto caller = std::this_thread::get_id();
  std::thread::id inline_thread, async_thread;
  table.add(
      "inline_probe",
      [&](const Call&) -> ipc::Json {
        inline_thread = std::this_thread::get_id();
        return 1;
      },
      CommandKind::kInline);
  table.add("async_probe", [&](const Call&) -> ipc::Json {
    async_thread = std::this_thread::get_id();
    return 2;
  });
  Dispatcher d(app_, std::move(table));
  EXPECT_EQ(call(d, "inline_probe", "{}").value, 1);
  EXPECT_EQ(call(d, "async_probe", "{}").value, 2);
  // An inline command runs inside `dispatch` on the caller's thread. A default command runs on a
  // pool thread.
  EXPECT_EQ(inline_thread, caller);
  EXPECT_NE(async_thread, caller);
}

TEST_F(DispatcherTest, BodyErrorsReachTheCallerAsTheOuterMessage) {
  CommandTable table;
  table.add("fails", [](const Call&) -> ipc::Json {
    // Only the outer message of a wrapped error reaches the caller. The inner cause is not
    // appended.
    throw Error::wrap("reading settings", Error("disk I/O error"));
  });
  table.add("needs_db", [](const Call& c) -> ipc::Json {
    // `c.db()` fails here because the fixture's `AppState` has no `pool` state.
    c.db();
    return nullptr;
  });
  Dispatcher d(app_, std::move(table));
  Reply r = call(d, "fails", "{}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "reading settings");
  Reply s = call(d, "needs_db", "{}");
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.value, "state `pool` is not available for command `needs_db`");
}

TEST_F(DispatcherTest, ConcurrentCallsOfOneCommandAllRun) {
  CommandTable table;
  std::atomic<int> inside{0}, peak{0};
  // Each body waits (up to a limit) for the other to be inside too, so the check does not
  // depend on how fast the two calls are started.
  table.add("slow", [&](const Call&) -> ipc::Json {
    int now = ++inside;
    int seen = peak.load();
    // A compare-and-swap loop that raises `peak` to the highest count seen inside the body.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // If the dispatcher ran calls one at a time, each body would wait the full five seconds with
    // `peak` at 1. The test then fails instead of hanging.
    while (peak.load() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    --inside;
    return nullptr;
  });
  Dispatcher d(app_, std::move(table));
  auto a = std::async(std::launch::async, [&] { return call(d, "slow", "{}"); });
  auto b = std::async(std::launch::async, [&] { return call(d, "slow", "{}"); });
  EXPECT_TRUE(a.get().ok);
  EXPECT_TRUE(b.get().ok);
  EXPECT_EQ(peak.load(), 2) << "the dispatcher must not serialise commands";
}

TEST(CommandTable, RefusesADuplicateName) {
  CommandTable table;
  table.add("x", [](const Call&) -> ipc::Json { return nullptr; });
  // The second `add` under the same name throws `Error`.
  EXPECT_THROW(table.add("x", [](const Call&) -> ipc::Json { return nullptr; }), Error);
}

}  // namespace
}  // namespace tessary
