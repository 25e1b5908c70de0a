// Child processes started from an argument vector (never through a shell), with their
// standard output and error read together so neither pipe can fill and stall the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::platform {

struct ProcessOptions {
  std::filesystem::path cwd;                             // empty: inherit
  std::vector<std::pair<std::string, std::string>> env;  // set in the child's environment
  std::vector<std::string> unset_env;                    // removed from it
  bool search_path = true;                               // look argv[0] up in PATH
  // Linux: the signal the child receives when the thread that started it ends (0: none).
  // A resident helper started from a thread that lives as long as the process is then
  // ended with the process however it ends, _exit and crashes included.
  int parent_death_signal = 0;
  // Bytes either output may hold; more kill the child (see `output_exceeded`). 0: no limit.
  std::size_t output_limit = 0;
};

struct ProcessResult {
  int exit_code = -1;   // -1 when ended by a signal
  int term_signal = 0;  // the signal that ended it, else 0
  bool timed_out = false;
  // Killed for writing more than the output limit.
  bool output_exceeded = false;
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0; }
};

class Child {
 public:
  // Starts the program; throws tessary::Error when it cannot be started.
  static Child spawn(const std::vector<std::string>& argv, const ProcessOptions& options = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }

  // Reads one line of standard output (without the newline); nullopt at end of output
  // or when `timeout` passes. Standard error is collected meanwhile.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  void send_signal(int signal) const;

  // Whether the child is still running; one that has ended is reaped.
  bool running();

  // Writes `input` to standard input, keeping it open, while collecting both outputs.
  // False when the child stopped reading (it ended) or `timeout` passed first.
  bool write_input(std::string_view input, std::chrono::milliseconds timeout);

  // Collects output until `done()` holds (true), both outputs are closed or `timeout`
  // passes (false). `done` looks at out_buffer() and err_buffer().
  template <class Done>
  bool collect_until(Done done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return false;
      pump(static_cast<int>(left.count()), nullptr, nullptr);
    }
  }

  // What has been collected and not yet taken; callers may erase what they consumed.
  std::string& out_buffer() { return out_buf_; }
  std::string& err_buffer() { return err_buf_; }

  // Writes `input` to standard input, closes it, collects both outputs and waits for the
  // end. With a timeout, the child is killed (SIGKILL) when it passes; so it is when an
  // output grows beyond the spawn's output limit.
  ProcessResult communicate(const std::string& input = {},
                            std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  Child() = default;
  bool pump(int timeout_ms, const std::string* input, size_t* written, bool close_input = true);

  pid_t pid_ = -1;
  std::size_t output_limit_ = 0;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
};

// Runs a program to its end.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                          const std::string& input = {},
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace tessary::platform
