// ExifTool commands that each write one file, run by resident ExifTool processes.
//
// Starting Perl and ExifTool costs far more than writing one photo, so a runner keeps
// one ExifTool running (`exiftool [-config FILE] -stay_open True -@ -`) and sends it one
// block per command on its standard input:
//
//   -ec / options / -TAG=VALUE... / output options / FILE / -echo4 / MARKER / -execute<n>
//
// ExifTool answers "{ready<n>}" on standard output; MARKER ("tessary-end TOKEN n
// ${status}", TOKEN random per process) closes the command's standard error and carries
// its exit status. Argument-file lines lose leading white space, the first space after
// "=" and every line break, and "--" cannot stand in a block, so values are sent in
// ExifTool's -ec form (see escape_value), the file must be absolute, and a command whose
// file or options hold a line break runs in a process of its own with a plain argument
// vector instead ("--" before the file).
//
// Residents live in a process-wide pool, one per concurrent runner and per kind (with
// the application's config, or without). A runner leases one at its first command and
// gives it back at its end. A resident that dies or overruns the time limit is killed by
// its pid and the command fails; the next command starts a fresh one. Residents are
// started from one thread that lives as long as the process and get SIGINT when it ends
// (ExifTool then removes its temporary file), so none outlives the program, however the
// program ends; at a normal exit the idle ones are asked to stop ("-stay_open False").
//
// A runner belongs to one thread at a time; any number of runners may work at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::exif {

enum class ExifToolConfig { Application, None };

struct TagAssignment {
  std::string tag;  // already checked (exif/tag_name.h)
  std::string value;
};

// One ExifTool command writing one file. No text may hold a NUL byte.
struct ExifToolCommand {
  std::vector<std::string> options;         // each its own argument
  std::vector<TagAssignment> assignments;   // "-TAG=VALUE", in order
  std::vector<std::string> output_options;  // after the assignments ("-o", "%d%f.xmp")
  std::string file;                         // absolute
};

struct CommandOutcome {
  bool ran = false;  // ExifTool ran the command to its end; status and err are its own
  int status = -1;
  std::string err;    // the command's standard error, as bytes
  std::string fault;  // when !ran: "spawn failed: …", "exiftool timed out after {} s", …
};

struct RunnerOptions {
  std::chrono::milliseconds time_limit = std::chrono::minutes(5);  // per command
  bool one_shot = false;  // a process of its own for every command
};

class ExifToolRunner {
 public:
  ExifToolRunner(std::filesystem::path program, ExifToolConfig config, RunnerOptions options = {});
  ~ExifToolRunner();  // gives a healthy resident back to the pool
  ExifToolRunner(const ExifToolRunner&) = delete;
  ExifToolRunner& operator=(const ExifToolRunner&) = delete;

  CommandOutcome run(const ExifToolCommand& command);

  struct Resident;

 private:
  CommandOutcome run_resident(const ExifToolCommand& command);
  CommandOutcome run_one_shot(const ExifToolCommand& command);

  std::filesystem::path program_;
  ExifToolConfig config_;
  RunnerOptions options_;
  std::unique_ptr<Resident> resident_;
};

// `value` in the form ExifTool's -ec option turns back into it: backslash, control
// characters and a leading space become \\, \n, \r, \t and \xHH.
std::string escape_value(std::string_view value);

namespace detail {
// The process ids of the residents now running, leased or idle (tests).
std::vector<pid_t> resident_pids();

// Called on the runner's thread just before each command is handed to ExifTool; an empty
// function removes it (tests: what a caller holds while ExifTool runs).
void set_run_hook(std::function<void()> hook);
}  // namespace detail

}  // namespace tessary::exif
