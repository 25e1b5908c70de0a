/*
 * Death tests run each block in a child process and match its exit status and stderr. They show
 * that the abort handler turns SIGABRT into status 0, while fatal errors and uncaught exceptions
 * still end with 101. The last case checks how Error chains wrapped causes.
 */
#include "core/process_exit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/error.h"

namespace tessary {
namespace {

// The handler must print a message containing SIGABRT to stderr.
TEST(ProcessExitDeathTest, AbortEndsWithStatusZero) {
  EXPECT_EXIT(
      {
        install_abort_handler();
        std::abort();
      },
      ::testing::ExitedWithCode(0), "SIGABRT");
}

// fatal does not go through the abort path, so the handler leaves its 101 in place.
TEST(ProcessExitDeathTest, FatalErrorsExitNonZeroEvenWithTheAbortHandler) {
  EXPECT_EXIT(
      {
        install_abort_handler();
        fatal("failed to open db: boom");
      },
      ::testing::ExitedWithCode(101), "failed to open db: boom");
}

// With the terminate handler installed, the exception's what() follows "uncaught exception: ".
TEST(ProcessExitDeathTest, AnUncaughtExceptionIsFatalNotAnAbort) {
  EXPECT_EXIT(
      {
        install_abort_handler();
        install_terminate_handler();
        // An exception escaping a thread's function ends the process through terminate.
        std::thread([] { throw std::runtime_error("kaput"); }).join();
      },
      ::testing::ExitedWithCode(101), "uncaught exception: kaput");
}

// what() shows only the outer context; full() joins every context and the innermost message with
// ": ". A plain exception gives just its what().
TEST(Error, ChainKeepsEveryCauseAndShowsTheOuterOne) {
  Error inner = Error::wrap("opening secrets.dat", std::runtime_error("No such file"));
  Error outer = Error::wrap("failed to initialize secrets store", inner);
  EXPECT_STREQ(outer.what(), "failed to initialize secrets store");
  EXPECT_EQ(outer.full(), "failed to initialize secrets store: opening secrets.dat: No such file");
  EXPECT_EQ(full_message(std::runtime_error("plain")), "plain");
}

}  // namespace
}  // namespace tessary
