// Child processes that keep their standard input open between requests, and children
// that end with the thread that started them.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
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

}  // namespace
}  // namespace tessary::platform
