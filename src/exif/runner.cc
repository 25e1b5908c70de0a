/*
 * Runs one ExifTool command on one file, either as a fresh process or as a block sent to a
 * long-lived "-stay_open" process that reads arguments from its standard input.
 * ExifToolRunner::run takes the one-shot path when options ask for it or fits_argument_file
 * rejects the command; otherwise it takes run_resident. Residents are shared process-wide through
 * ResidentPool: a runner takes an idle one with the same program and config kind, keeps it, and
 * gives it back on destruction. The pool tracks resident pids until they are killed or found
 * ended, and stops idle residents when statics are destroyed. Start failures, timeouts and crashes
 * come back as CommandOutcome::fault text.
 */
#include "exif/runner.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "exif/exiftool.h"
#include "platform/process.h"

namespace tessary::exif {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const auto& logger() {
  static const auto l = log::target("tessary_desktop_lib::exif::runner");
  return l;
}

// How long a resident asked to stop at exit may take before it is killed.
constexpr milliseconds kStopGrace{2000};

// Starts children from one thread that never ends before the process does: the
// parent-death signal follows the thread that started a child, not the process.
class LastingSpawner {
 public:
  LastingSpawner() {
    // The thread is detached and never leaves loop(), so it lasts as long as the process.
    std::thread([this] { loop(); }).detach();
  }

  // Queues the start on the lasting thread and blocks until it has run. The lambdas capture argv,
  // options and the task by reference, which holds only because this call waits on the future
  // before returning. A spawn exception reaches the caller through result.get().
  platform::Child spawn(const std::vector<std::string>& argv,
                        const platform::ProcessOptions& options) {
    std::packaged_task<platform::Child()> task(
        [&] { return platform::Child::spawn(argv, options); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        // Jobs run one at a time, in order, outside the lock, so other callers can keep queueing.
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

LastingSpawner& spawner() {
  // Never destroyed: its thread may still wait on it while the process exits.
  static LastingSpawner* const s = new LastingSpawner;
  return *s;
}

// Makes two random_device draws, each printed as at least 8 hex digits. The token is drawn once
// per resident, which makes each resident's end marker unpredictable.
std::string random_token() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

// Whole seconds print without decimals: 30000 ms gives "30", and 2500 ms gives "2.5".
std::string seconds_text(milliseconds limit) {
  return fmt::format("{:g}", std::chrono::duration<double>(limit).count());
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// Whether every argument survives the trip through an argument file.
bool fits_argument_file(const ExifToolCommand& c) {
  // The file must be an absolute path. Options may not be empty, hold a line break, or start with
  // a space, tab or '#', because each goes on its own line of the argument block. Assignments are
  // not checked here; run_resident passes their values through escape_value.
  if (has_line_break(c.file) || c.file.empty() || c.file.front() != '/') return false;
  for (const auto* list : {&c.options, &c.output_options}) {
    for (const auto& a : *list) {
      if (a.empty() || has_line_break(a) || a.front() == ' ' || a.front() == '\t' ||
          a.front() == '#') {
        return false;
      }
    }
  }
  return true;
}

// After a kill in the middle of a write, ExifTool's temporary copy stays behind and
// would make every later write of the file fail ("Temporary file already exists").
void remove_stale_temporary(const std::string& file) {
  std::error_code ec;
  // Only a regular file is removed. symlink_status keeps a symlink of that name from being
  // followed, and errors are ignored.
  fs::path tmp = file + "_exiftool_tmp";
  if (fs::is_regular_file(fs::symlink_status(tmp, ec))) fs::remove(tmp, ec);
}

// "spawn failed: " and the operating system's reason, without the runner's own prefix.
std::string spawn_failure(const std::exception& e, const std::string& program) {
  // Example: "failed to start /opt/exiftool: No such file or directory" becomes "spawn failed: No
  // such file or directory". Text without the prefix is kept whole.
  std::string_view text = e.what();
  const std::string prefix = fmt::format("failed to start {}: ", program);
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return fmt::format("spawn failed: {}", text);
}

}  // namespace

// `key` decides which runners may reuse this resident. `next_block` numbers the blocks sent to it,
// starting at 1, and together with `token` makes each block's end marker unique.
struct ExifToolRunner::Resident {
  std::string key;  // program and kind
  platform::Child child;
  std::string token = random_token();
  uint64_t next_block = 1;
};

namespace {

class ResidentPool {
 public:
  // Runs during static destruction. Idle lists are moved out under the lock and stopped outside
  // it, since each stop may wait up to twice kStopGrace.
  ~ResidentPool() {
    std::map<std::string, std::vector<std::unique_ptr<ExifToolRunner::Resident>>> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_);
    }
    for (auto& [key, list] : idle) {
      for (auto& r : list) stop(*r);
    }
  }

  // Hands out the most recently returned resident for `key`, or null. The caller must still check
  // that it is running.
  std::unique_ptr<ExifToolRunner::Resident> take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    auto r = std::move(it->second.back());
    it->second.pop_back();
    return r;
  }

  void give_back(std::unique_ptr<ExifToolRunner::Resident> r) {
    std::lock_guard lock(mu_);
    idle_[r->key].push_back(std::move(r));
  }

  // `running_` holds the pid of every resident started and not yet killed or dropped, idle ones
  // included. resident_pids() returns a copy of it.
  void track(pid_t pid) {
    std::lock_guard lock(mu_);
    running_.insert(pid);
  }
  void untrack(pid_t pid) {
    std::lock_guard lock(mu_);
    running_.erase(pid);
  }
  std::vector<pid_t> running() {
    std::lock_guard lock(mu_);
    return {running_.begin(), running_.end()};
  }

 private:
  // Asks ExifTool to leave stay-open mode through its argument stream. If that write fails,
  // nothing more happens here.
  static void stop(ExifToolRunner::Resident& r) {
    if (r.child.write_input("-stay_open\nFalse\n", kStopGrace)) {
      r.child.communicate({}, kStopGrace);  // kills it when the grace passes
    }
  }

  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<ExifToolRunner::Resident>>> idle_;
  std::set<pid_t> running_;
};

// A function-local static: it is built on first use and destroyed at exit, and its destructor
// stops the idle residents then.
ResidentPool& pool() {
  static ResidentPool p;
  return p;
}

// Ends a resident at once (SIGKILL by its pid, then reaped).
void kill_resident(std::unique_ptr<ExifToolRunner::Resident>& r) {
  // The pid is untracked before the resident goes, so resident_pids() stops listing it.
  if (!r) return;
  pool().untrack(r->child.pid());
  r.reset();
}

}  // namespace

// Writes a value for one argument-file line. Backslash, newline, carriage return and tab become
// two-character escapes. Other control bytes and DEL become \xHH, as does a space only in first
// position. Bytes from 0x80 up pass unchanged. Example: " a", newline, "b" comes out as \x20a\nb.
std::string escape_value(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f || (i == 0 && c == ' ')) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::vector<pid_t> detail::resident_pids() {
  return pool().running();
}

ExifToolRunner::ExifToolRunner(fs::path program, ExifToolConfig config, RunnerOptions options)
    : program_(std::move(program)), config_(config), options_(options) {}

// The resident, if any, goes back to the pool for the next runner with the same key instead of
// being stopped.
ExifToolRunner::~ExifToolRunner() {
  if (resident_) pool().give_back(std::move(resident_));
}

namespace {
std::mutex run_hook_mu;
std::function<void()> run_hook;
}  // namespace

void detail::set_run_hook(std::function<void()> hook) {
  std::lock_guard lock(run_hook_mu);
  run_hook = std::move(hook);
}

// The hook is copied under its lock and called outside it, so it may itself call set_run_hook. It
// runs before every command on either path.
CommandOutcome ExifToolRunner::run(const ExifToolCommand& command) {
  std::function<void()> hook;
  {
    std::lock_guard lock(run_hook_mu);
    hook = run_hook;
  }
  if (hook) hook();
  // One-shot commands hand each argument to argv directly, so the argument-file rules do not
  // apply.
  if (options_.one_shot || !fits_argument_file(command)) return run_one_shot(command);
  return run_resident(command);
}

CommandOutcome ExifToolRunner::run_one_shot(const ExifToolCommand& command) {
  std::vector<std::string> argv = config_ == ExifToolConfig::Application
                                      ? exiftool_command(program_)
                                      : std::vector<std::string>{program_.string()};
  argv.insert(argv.end(), command.options.begin(), command.options.end());
  // Values go in unescaped, since each assignment is its own argv element here.
  for (const auto& a : command.assignments) argv.push_back("-" + a.tag + "=" + a.value);
  argv.insert(argv.end(), command.output_options.begin(), command.output_options.end());
  argv.emplace_back("--");
  argv.push_back(command.file);
  CommandOutcome outcome;
  platform::ProcessResult r;
  try {
    r = platform::Child::spawn(argv, {.search_path = false}).communicate({}, options_.time_limit);
  } catch (const std::exception& e) {
    outcome.fault = spawn_failure(e, argv.front());
    return outcome;
  }
  // A timeout or signal may interrupt a write, so ExifTool's temporary copy is removed before the
  // fault is reported.
  if (r.timed_out) {
    remove_stale_temporary(command.file);
    outcome.fault = fmt::format("exiftool timed out after {} s", seconds_text(options_.time_limit));
    return outcome;
  }
  if (r.term_signal != 0) {
    remove_stale_temporary(command.file);
    auto text = std::string(utf8::trim(utf8::lossy(r.err)));
    outcome.fault = text.empty() ? fmt::format("exiftool ended by signal {}", r.term_signal) : text;
    return outcome;
  }
  // A non-zero exit still counts as ran, and the caller judges status and stderr. Stdout is not
  // kept.
  outcome.ran = true;
  outcome.status = r.exit_code;
  outcome.err = std::move(r.err);
  return outcome;
}

CommandOutcome ExifToolRunner::run_resident(const ExifToolCommand& command) {
  CommandOutcome outcome;
  // The key is the program path, a newline, then 1 with the application config or 0 without it;
  // residents are reused only under an equal key.
  const std::string key =
      fmt::format("{}\n{}", program_.string(), config_ == ExifToolConfig::Application ? 1 : 0);
  // A resident that ended while idle (killed, out of memory) is replaced, not used.
  auto drop_if_ended = [&] {
    if (!resident_) return false;
    pid_t pid = resident_->child.pid();
    if (resident_->child.running()) return false;
    logger()->warn("exiftool (pid {}) ended while idle; starting another", pid);
    pool().untrack(pid);
    resident_.reset();
    return true;
  };
  // The runner's own resident is checked first. Then pool entries are taken, and ended ones
  // dropped, until one is running or the pool has none for this key.
  drop_if_ended();
  if (!resident_) {
    do {
      resident_ = pool().take(key);
    } while (drop_if_ended());
  }
  if (!resident_) {
    std::vector<std::string> argv = config_ == ExifToolConfig::Application
                                        ? exiftool_command(program_)
                                        : std::vector<std::string>{program_.string()};
    // "-stay_open True" with "-@ -" keeps ExifTool reading argument lines from standard input
    // until told to stop.
    for (const char* a : {"-stay_open", "True", "-@", "-"}) argv.emplace_back(a);
    try {
      // Starting it from the lasting thread ties the SIGINT parent-death signal to the end of the
      // process, not of this calling thread.
      auto child = spawner().spawn(argv, {.search_path = false, .parent_death_signal = SIGINT});
      resident_ = std::make_unique<Resident>(Resident{key, std::move(child)});
    } catch (const std::exception& e) {
      outcome.fault = spawn_failure(e, argv.front());
      return outcome;
    }
    // Only a resident that started is tracked.
    pool().track(resident_->child.pid());
  }

  Resident& r = *resident_;
  // Example: block 3 with token T ends in "-execute3", and finished() waits for "{ready3}" on
  // stdout. It also waits for "tessary-end T 3 " on stderr, followed by the status and a newline,
  // as in "tessary-end T 3 0".
  const uint64_t n = r.next_block++;
  const std::string marker = fmt::format("tessary-end {} {} ", r.token, n);
  const std::string ready = fmt::format("{{ready{}}}\n", n);
  // Each block opens with -ec, paired with escape_value on the assignment values.
  std::string block = "-ec\n";
  for (const auto& o : command.options) block += o + "\n";
  for (const auto& a : command.assignments) {
    block += "-" + a.tag + "=" + escape_value(a.value) + "\n";
  }
  for (const auto& o : command.output_options) block += o + "\n";
  block += command.file + "\n";
  block += fmt::format("-echo4\n{}${{status}}\n-execute{}\n", marker, n);

  // One deadline covers both the write and the wait, and left() never goes below zero.
  const auto deadline = std::chrono::steady_clock::now() + options_.time_limit;
  auto left = [&] {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                         deadline - std::chrono::steady_clock::now()));
  };
  size_t marker_at = std::string::npos, marker_end = std::string::npos;
  // Reports done only when the marker line is complete on stderr and the ready line has reached
  // stdout. Once a full marker line is found, its position is kept; a marker still missing its
  // newline is searched for again on the next call.
  auto finished = [&] {
    auto& err = r.child.err_buffer();
    if (marker_end == std::string::npos) {
      marker_at = err.find(marker);
      if (marker_at == std::string::npos) return false;
      marker_end = err.find('\n', marker_at);
      if (marker_end == std::string::npos) {
        marker_at = std::string::npos;
        return false;
      }
    }
    return r.child.out_buffer().find(ready) != std::string::npos;
  };
  // If the write fails, the wait is skipped.
  bool done = r.child.write_input(block, left()) && r.child.collect_until(finished, left());
  if (!done) {
    // The waits above round their time limits down to whole milliseconds, so a wait that ran
    // out can end a millisecond or two before the deadline: count that as the limit passing.
    const bool overran = left() <= milliseconds(10);
    std::string text(utf8::trim(utf8::lossy(r.child.err_buffer())));
    logger()->warn("exiftool {} (pid {}) on {}: killing it", overran ? "overran" : "ended",
                   r.child.pid(), command.file);
    // The resident is killed rather than reused, because output still due for this block would
    // land in the next block's buffers.
    kill_resident(resident_);
    remove_stale_temporary(command.file);
    if (overran) {
      outcome.fault =
          fmt::format("exiftool timed out after {} s", seconds_text(options_.time_limit));
    } else {
      outcome.fault = text.empty() ? "exiftool ended unexpectedly" : text;
    }
    return outcome;
  }

  auto& err = r.child.err_buffer();
  auto& out = r.child.out_buffer();
  // Example: stderr "Warning: x\ntessary-end T 3 1\n" gives status 1 and err "Warning: x\n".
  std::string status_text =
      err.substr(marker_at + marker.size(), marker_end - marker_at - marker.size());
  outcome.ran = true;
  outcome.status = -1;
  try {
    outcome.status = std::stoi(status_text);
  } catch (const std::exception&) {
    outcome.status = -1;  // not a number: counts as a failure
  }
  outcome.err = err.substr(0, marker_at);
  // Consumed output is erased through the marker line and the ready line, so the next block starts
  // from clean buffers. Stdout before the ready line is dropped.
  err.erase(0, marker_end + 1);
  out.erase(0, out.find(ready) + ready.size());
  return outcome;
}

}  // namespace tessary::exif
