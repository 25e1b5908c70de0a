// Child processes that keep their standard input open between requests, and children
// that end with the thread that started them.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <thread>

#include "core/error.h"

namespace tessary::platform {
namespace {

using namespace std::chrono_literals;

TEST(Child, AnswersRequestAfterRequestOnOneOpenInput) {
  // cat echoes each line on standard output; the input stays open between requests.
  auto cat = Child::spawn({"cat"});
  for (const std::string& line :
       {std::string("first"), std::string(200 * 1024, 'x'), std::string("last")}) {
    ASSERT_TRUE(cat.write_input(line + "\n", 10s));
    ASSERT_TRUE(
        cat.collect_until([&] { return cat.out_buffer().find('\n') != std::string::npos; }, 10s));
    EXPECT_TRUE(cat.out_buffer() == line + "\n") << cat.out_buffer().size();
    cat.out_buffer().clear();
    EXPECT_TRUE(cat.running());
  }
  auto end = cat.communicate({}, 10s);
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_FALSE(cat.running());
}

TEST(Child, EndsWithTheThreadThatStartedIt) {
  std::optional<Child> child;
  std::thread([&] {
    child.emplace(Child::spawn({"sleep", "60"}, {.parent_death_signal = SIGTERM}));
  }).join();
  auto r = child->communicate({}, 10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGTERM);

  // A program that cannot be started fails the spawn, as without the signal.
  try {
    Child::spawn({"/no/such/program"}, {.search_path = false, .parent_death_signal = SIGTERM});
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "failed to start /no/such/program: No such file or directory");
  }
}

TEST(Child, WritingToAChildThatEndedFails) {
  auto child = Child::spawn({"true"});
  child.collect_until([] { return false; }, 5s);  // until its outputs close
  EXPECT_FALSE(child.write_input(std::string(1 << 20, 'x'), 5s));
  for (int i = 0; i < 500 && child.running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(child.running());  // ended and reaped
}

TEST(ProcessOutputLimit, ChildWritingPastTheLimitIsKilled) {
  struct Case {
    const char* name;
    std::string script;
    bool exceeded;
  } cases[] = {
      {"standard output at the limit", "head -c 1000 /dev/zero", false},
      {"standard output past it", "head -c 1001 /dev/zero", true},
      {"standard error past it", "head -c 5000 /dev/zero >&2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.output_limit = 1000;
    auto r = run_process({"sh", "-c", c.script}, options);
    EXPECT_EQ(r.output_exceeded, c.exceeded);
    // A child that finished writing may have ended on its own before the kill.
    if (!c.exceeded) {
      EXPECT_TRUE(r.success());
      EXPECT_EQ(r.out.size(), 1000u);
    }
  }
  // A child that never stops writing is killed.
  ProcessOptions options;
  options.output_limit = 1000;
  auto endless = run_process({"sh", "-c", "exec yes"}, options);
  EXPECT_TRUE(endless.output_exceeded);
  EXPECT_EQ(endless.term_signal, SIGKILL);
  // Without a limit the whole output is kept.
  auto r = run_process({"sh", "-c", "head -c 300000 /dev/zero"});
  EXPECT_FALSE(r.output_exceeded);
  EXPECT_EQ(r.out.size(), 300000u);
}

}  // namespace
}  // namespace tessary::platform
