#include "platform/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace tessary::platform {
namespace {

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
