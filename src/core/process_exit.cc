/*
 * Ends the process without unwinding. The SIGABRT handler and the terminate handler each write one
 * line to standard error with raw write calls and then call _exit. An uncaught exception reaches
 * fatal, whose default status is 101; abort exits with 0.
 */
#include "core/process_exit.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>

#include <cstdio>

namespace tessary {
namespace {

// Retries after EINTR and after partial writes; any other error drops the rest of the text.
void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Runs inside a signal handler, so it uses only write and _exit.
extern "C" void on_sigabrt(int) {
  static const char kLine[] = "tessary: aborted (SIGABRT), exiting\n";
  write_all(STDERR_FILENO, kLine, sizeof kLine - 1);
  ::_exit(0);
}

[[noreturn]] void on_terminate() {
  std::string msg = "fatal: uncaught exception";
  // The exception is rethrown only to read its message; a non-std exception leaves just the base
  // text.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      msg += ": ";
      msg += e.what();
    } catch (...) {
    }
  }
  fatal(msg);
}

}  // namespace

void install_abort_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_sigabrt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ::sigaction(SIGABRT, &sa, nullptr);
}

void install_terminate_handler() { std::set_terminate(on_terminate); }

void fatal(std::string_view message, int code) {
  // _exit skips stdio flushing, so buffered stderr output is flushed first to keep it ahead of the
  // fatal line.
  std::fflush(stderr);
  std::string line(message);
  line += '\n';
  write_all(STDERR_FILENO, line.data(), line.size());
  ::_exit(code);
}

void exit_now(int code) { ::_exit(code); }

}  // namespace tessary
