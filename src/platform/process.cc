/*
 * Starts child processes wired to three O_CLOEXEC pipes. It uses posix_spawn, or a fork/exec path
 * when a parent-death signal is asked for; that path reports a failed exec through a close-on-exec
 * pipe. A Child owns the pid and the parent's pipe ends. pump is the one poll round behind
 * write_input, read_line, collect_until and communicate: it appends output to out_buf_/err_buf_
 * and writes pending input. communicate closes every pipe, reaps the pid and moves the buffers
 * out; the destructor kills and reaps a child not yet reaped.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "core/error.h"

extern char** environ;

namespace tessary::platform {
namespace {

// Marks the descriptor -1 after closing, so repeated calls are no-ops and the fd >= 0 checks
// elsewhere see it as closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Builds NAME=value strings: the current environ, minus unset_env, then the env overrides. The map
// keeps one value per name and sorts the output, and entries without '=' are dropped. For example,
// environ PATH=/bin with unset PATH and env {X,1} gives just X=1.
std::vector<std::string> child_environment(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // Removal runs before the overrides, so a name in both lists ends up set.
  for (const auto& name : o.unset_env) env.erase(name);
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// posix_spawn cannot ask for a parent-death signal, so this child is forked. Between fork
// and exec the child makes only async-signal-safe calls; everything it needs was built
// before. Returns 0 or the errno of the failed exec, as posix_spawn does.
int spawn_ending_with_parent(const ProcessOptions& o, int in, int out, int err, char** argv,
                             char** envp, pid_t* pid_out) {
  // The pipe is close-on-exec. A successful exec closes the child's write end and the parent reads
  // EOF; a failed chdir or exec writes its errno instead.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Taken before fork, so the child can tell whether it was reparented before the death signal was
  // armed.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]), ::close(report[1]);
    return e;
  }
  if (pid == 0) {
    ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Every signal goes back to its default, matching POSIX_SPAWN_SETSIGDEF on the other path;
    // sigaction merely fails for SIGKILL and SIGSTOP.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, o.parent_death_signal);
    // The prctl only covers a parent that ends after it, so a child whose parent already ended
    // quits here.
    if (::getppid() != parent) ::_exit(127);  // the parent already ended
    if (o.search_path) {
      ::execvpe(argv[0], argv, envp);
    } else {
      ::execve(argv[0], argv, envp);
    }
    // Reached only when exec returned, that is, failed.
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int exec_errno = 0;
  ssize_t got;
  // Blocks until the child execs (0 bytes) or reports an errno (sizeof int bytes), and retries on
  // EINTR.
  while ((got = ::read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // The child has already _exited after reporting, so it is reaped here and no pid is handed out.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return exec_errno;
  }
  *pid_out = pid;
  return 0;
}

}  // namespace

// The parent keeps in[1], out[0] and err[0] and closes the child's ends. EOF on an output
// therefore means every process holding that write end has closed it.
Child Child::spawn(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw Error("no program to start");
  // A child that exits before reading its input must give EPIPE here, not kill us.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  // dup2 onto 0, 1 and 2 clears close-on-exec on those copies, so of these pipes only the standard
  // streams survive exec.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw Error(fmt::format("pipe: {}", std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    throw Error(fmt::format("pipe: {}", std::strerror(errno)));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    throw Error(fmt::format("pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

  // The const_cast only fits exec's char* const[] type. argv and env_strings must outlive the
  // spawn, which they do as locals.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env_strings = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  // A nonzero parent_death_signal takes the fork path, which does the dup2, chdir and signal
  // resets itself and leaves fa and attr unused. Otherwise search_path chooses posix_spawnp or
  // posix_spawn. Every branch yields 0 or an errno.
  int rc =
      options.parent_death_signal != 0
          ? spawn_ending_with_parent(options, in[0], out[1], err[1], args.data(), envp.data(), &pid)
      : options.search_path ? ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data())
                            : ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    throw Error(fmt::format("failed to start {}: {}", argv[0], std::strerror(rc)));
  }
  // Writes to the child never block: a blocking write of a large input would stall
  // while the child waits for us to read what it has already written.
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  Child c;
  c.pid_ = pid;
  c.output_limit_ = options.output_limit;
  c.in_ = in[1];
  c.out_ = out[0];
  c.err_ = err[0];
  return c;
}

// The source is left with pid and descriptors at -1, so its destructor neither closes them nor
// kills the child.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      output_limit_(o.output_limit_),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      out_buf_(std::move(o.out_buf_)),
      err_buf_(std::move(o.err_buf_)) {}

// Closes the pipes, then sends SIGKILL and does a blocking reap. communicate and running() set
// pid_ to -1 once they have reaped, so a reaped pid is never signalled here.
Child::~Child() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void Child::send_signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

// One round of I/O: reads what is ready on stdout/stderr and writes pending input.
// Returns false when both outputs are closed.
bool Child::pump(int timeout_ms, const std::string* input, size_t* written, bool close_input) {
  pollfd fds[3];
  nfds_t n = 0;
  if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
  if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
  // stdin is polled only while it is open and bytes remain; fds holds out, err, then in, at most 3
  // entries.
  bool writing = input != nullptr && in_ >= 0 && *written < input->size();
  if (writing) fds[n++] = {in_, POLLOUT, 0};
  // Checked after fds is built, so once both outputs are closed every caller's loop ends, even
  // with input still pending.
  if (out_ < 0 && err_ < 0) return false;
  int r = ::poll(fds, n, timeout_ms);
  if (r < 0 && errno != EINTR) throw Error(fmt::format("poll: {}", std::strerror(errno)));
  // A timeout (0) or EINTR (-1) counts as an empty round; callers recompute their deadline and
  // call again.
  if (r <= 0) return true;
  char buf[65536];
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    // The non-blocking write takes what the pipe accepts and leaves EAGAIN for a later round.
    // Other errors, such as EPIPE now that SIGPIPE is ignored, close stdin.
    if (fds[i].fd == in_) {
      ssize_t w = ::write(in_, input->data() + *written, input->size() - *written);
      if (w > 0) *written += static_cast<size_t>(w);
      if (w < 0 && errno != EINTR && errno != EAGAIN) close_fd(in_);
      // communicate passes true so the child sees EOF after the last byte; write_input passes
      // false to keep stdin open.
      if (close_input && *written >= input->size()) close_fd(in_);
      continue;
    }
    // POLLHUP and POLLERR also land here: read then returns 0 or an error and the output is
    // closed.
    int& fd = fds[i].fd == out_ ? out_ : err_;
    std::string& sink = fds[i].fd == out_ ? out_buf_ : err_buf_;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      sink.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_fd(fd);
    }
  }
  return true;
}

// WNOHANG gives 0 while the child runs. Any other result, ECHILD included, clears pid_, so the
// destructor neither kills nor waits on it.
bool Child::running() {
  if (pid_ <= 0) return false;
  int status;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return true;
  pid_ = -1;
  return false;
}

// Copies the input because pump takes a std::string*. Each round recomputes the time left, and
// output read meanwhile stays in the buffers.
bool Child::write_input(std::string_view input, std::chrono::milliseconds timeout) {
  const std::string data(input);
  size_t written = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (written < data.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (in_ < 0 || left.count() <= 0) return false;
    // pump returns false once both outputs are closed.
    if (!pump(static_cast<int>(left.count()), &data, &written, false)) return false;
  }
  return true;
}

// Whole lines already buffered are returned first, without polling. For example, a buffer "a\nb"
// returns "a" and keeps "b"; a final fragment with no newline stays in out_buf_ when output ends.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    // The result is ignored; the out_ < 0 check above covers the end of output.
    pump(static_cast<int>(left.count()), nullptr, nullptr);
  }
}

ProcessResult Child::communicate(const std::string& input,
                                 std::optional<std::chrono::milliseconds> timeout) {
  ProcessResult result;
  size_t written = 0;
  // Empty input closes stdin at once so the child sees EOF; without a timeout, wait_ms stays -1
  // and poll waits indefinitely.
  if (input.empty()) close_fd(in_);
  auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                          : std::chrono::steady_clock::time_point::max();
  while (out_ >= 0 || err_ >= 0) {
    int wait_ms = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // On timeout the child is killed and the loop left; the blocking waitpid below then reaps
      // it.
      if (left.count() <= 0) {
        result.timed_out = true;
        ::kill(pid_, SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    pump(wait_ms, &input, &written);
    // Checked after each round, so a buffer can pass the limit by up to one 64 KiB read before the
    // kill. For example, a limit of 100 and one 200-byte read leave 200 bytes in out.
    if (output_limit_ > 0 && (out_buf_.size() > output_limit_ || err_buf_.size() > output_limit_)) {
      result.output_exceeded = true;
      ::kill(pid_, SIGKILL);
      break;
    }
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  int status = 0;
  // Without a kill, this waits for the child to exit on its own after its outputs closed.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A signal death leaves exit_code at -1, and a normal exit leaves term_signal at 0.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  result.out = std::move(out_buf_);
  result.err = std::move(err_buf_);
  return result;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options,
                          const std::string& input,
                          std::optional<std::chrono::milliseconds> timeout) {
  // communicate sets pid_ to -1, so the temporary Child's destructor only closes already-closed
  // descriptors.
  return Child::spawn(argv, options).communicate(input, timeout);
}

}  // namespace tessary::platform
