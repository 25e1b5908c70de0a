// How the process ends. There is no orderly shut-down: Quit, force_quit and SIGABRT end
// the process at once. Fatal start-up failures never go through abort(), because the
// SIGABRT handler turns an abort into exit status 0.
#pragma once

#include <string_view>

namespace tessary {

// SIGABRT: one line on standard error, then _exit(0).
void install_abort_handler();

// An uncaught exception is a fatal error, not an abort: print it and exit 101.
void install_terminate_handler();

// Writes `message` and a newline to standard error and ends the process with `code`
// at once (no destructors, no unwinding).
[[noreturn]] void fatal(std::string_view message, int code = 101);

// Ends the process at once with `code`: no unwinding, no destructors, no flushing.
[[noreturn]] void exit_now(int code);

}  // namespace tessary
