/*
 * Builds the diagnostics report. It gathers build and system facts, scans the thumbnail cache,
 * probes ExifTool and the recognition engine, and checks the database, writing each outcome into
 * one JSON object. DiagnosticsProbes supplies the ExifTool locator and the cache folder so they
 * can be replaced; system_diagnostics_probes builds the real ones. Most probes catch their own
 * exceptions and record a message, so one failing part does not stop the rest. The cache scan runs
 * first because its first file is the engine self-test's sample.
 */
#include "commands/diagnostics.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "app_config.h"
#include "core/utf8.h"
#include "db/pool.h"
#include "exif/exiftool.h"
#include "face/local/loader.h"
#include "face/local/pipeline.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tessary {
namespace fs = std::filesystem;
namespace {

#ifdef NDEBUG
// Chosen at compile time by NDEBUG.
constexpr const char* kBuildProfile = "release";
#else
constexpr const char* kBuildProfile = "debug";
#endif

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

// Every text taken from outside the program (os-release, uname, process output) passes through
// here before reaching the JSON.
std::string trimmed_lossy(const std::string& s) {
  return std::string(utf8::trim(utf8::lossy(s)));
}

// The distribution's version from os-release, else its name.
std::string os_release_version() {
  // A missing or unreadable file yields no lines and an empty result, which system_version reports
  // as "(unknown)".
  std::ifstream in("/etc/os-release");
  std::string line, version, pretty;
  auto unquote = [](std::string v) {
    // Strips one pair of matching quotes, e.g. "Foo 1" in double quotes becomes Foo 1; mismatched
    // or lone quotes are kept.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return v;
  };
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test; 12 and 11 are the key lengths. A later line with the
    // same key overwrites an earlier one.
    if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = unquote(line.substr(12));
    if (line.rfind("VERSION_ID=", 0) == 0) version = unquote(line.substr(11));
  }
  // PRETTY_NAME wins; VERSION_ID is used only when PRETTY_NAME is absent or empty.
  return trimmed_lossy(!pretty.empty() ? pretty : version);
}

std::string kernel_release() {
  struct utsname u {};
  // A failing uname gives an empty string, and system_version then leaves out the parenthesis.
  return ::uname(&u) == 0 ? trimmed_lossy(u.release) : std::string();
}

std::string system_version() {
  std::string product = os_release_version();
  if (product.empty()) return "(unknown)";
  std::string build = kernel_release();
  // For example, product "Foo 1" and kernel "6.1.0" give "Foo 1 (6.1.0)".
  return build.empty() ? product : fmt::format("{} ({})", product, build);
}

// Never throws. It returns one status line: not found, could not execute, exec failed with a
// signal or exit code, or OK with the trimmed version output. The run is limited to 30 seconds.
std::string exiftool_version(const DiagnosticsProbes& probes) {
  fs::path program;
  try {
    program = probes.exiftool_path();
  } catch (const std::exception& e) {
    return fmt::format("NOT FOUND: {}", e.what());
  }
  platform::ProcessResult r;
  try {
    platform::ProcessOptions opts;
    opts.search_path = false;
    r = platform::run_process({program.string(), "-ver"}, opts, {}, std::chrono::seconds(30));
  } catch (const std::exception& e) {
    return fmt::format("COULD NOT EXECUTE (Gatekeeper/quarantine?): {}", e.what());
  }
  if (!r.success()) {
    // A nonzero term_signal takes precedence: a kill by signal 9 reads "status signal 9",
    // otherwise the exit code is shown.
    std::string status =
        r.term_signal != 0 ? fmt::format("signal {}", r.term_signal) : std::to_string(r.exit_code);
    return fmt::format("EXEC FAILED (status {}): {}", status, trimmed_lossy(r.err));
  }
  return fmt::format("OK — v{}", trimmed_lossy(r.out));
}

// Takes the writer for this one statement only; any failure, such as a missing table, is reported
// as -1.
std::int64_t count_rows(db::DbPool& pool, const char* sql) {
  try {
    return pool.writer()->execAndGet(sql).getInt64();
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

DiagnosticsProbes system_diagnostics_probes(const platform::ResourceLookup& resources) {
  DiagnosticsProbes p;
  p.exiftool_path = [resources] { return exif::exiftool_path(resources); };
  // The "browse-thumbs" subfolder of the application's cache folder, or empty when app_cache_dir
  // resolves none.
  p.cache_dir = []() -> std::optional<fs::path> {
    auto root = platform::app_cache_dir(config::kIdentifier);
    if (!root) return std::nullopt;
    return *root / "browse-thumbs";
  };
  return p;
}

ipc::Json diagnostics_report(AppState& app, db::DbPool& pool, const DiagnosticsProbes& probes) {
  ipc::Json r;
  r["app_version"] = config::kVersion;
  r["build_profile"] = kBuildProfile;
  r["identifier"] = config::kIdentifier;
  r["macos_version"] = system_version();
  r["arch"] = kArch;
  const char* home = std::getenv("HOME");
  // HOME is reported only when it is set and valid UTF-8; otherwise the field is an empty string.
  r["home"] = home != nullptr && utf8::is_valid(home) ? std::string(home) : std::string();

  auto cache = probes.cache_dir();
  // The only probe whose failure aborts the whole report.
  if (!cache) throw Error("cache dir: the home folder could not be resolved");
  r["cache_dir"] = cache->string();
  bool cache_exists = false;
  std::int64_t count = 0, bytes = 0;
  std::optional<std::string> sample;
  std::error_code ec;
  // The non-throwing iterator is used, so a missing or unreadable folder just leaves cache_exists
  // false with zero counts.
  fs::directory_iterator it(*cache, ec), end;
  if (!ec) {
    cache_exists = true;
    // An error while advancing stops the scan but keeps what was counted so far.
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      auto status = it->symlink_status(sec);
      // symlink_status does not follow links, so only regular files are counted and sized. The
      // first one counted becomes the sample, and which file that is depends on directory order.
      if (sec || !fs::is_regular_file(status)) continue;
      auto size = it->file_size(sec);
      if (sec) continue;
      ++count;
      bytes += static_cast<std::int64_t>(size);
      if (!sample) sample = it->path().string();
    }
  }
  r["cache_exists"] = cache_exists;
  r["cache_count"] = count;
  r["cache_bytes"] = bytes;
  r["sample_thumb"] = sample ? ipc::Json(*sample) : ipc::Json();

  try {
    auto path = probes.exiftool_path();
    r["exiftool_path"] = path.string();
    // Passing ec makes a failing existence check read as false instead of throwing.
    r["exiftool_exists"] = fs::exists(path, ec);
  } catch (const std::exception& e) {
    r["exiftool_path"] = fmt::format("(not found: {})", e.what());
    r["exiftool_exists"] = false;
  }

  // The engine: the registered one, else one loaded now for the self-test and dropped.
  std::shared_ptr<face::LocalEngine> engine = app.engine;
  std::optional<std::string> init_error;
  if (!engine) {
    try {
      engine = face::load_local_engine(app, face::working_folder());
      // Even a successful on-demand load records a note in engine_init_error, so the report shows
      // the engine was not running beforehand.
      init_error = "engine was not running at startup but inits on demand";
    } catch (const std::exception& e) {
      init_error = full_message(e);
    }
  }
  r["engine_available"] = engine != nullptr;
  r["engine_coreml"] = engine ? engine->coreml : false;
  r["engine_recognizer"] =
      engine ? std::string(engine->model_version()) : std::string("(unavailable)");
  r["engine_init_error"] = init_error ? ipc::Json(*init_error) : ipc::Json();
  if (!engine) {
    r["engine_selftest"] = "(engine unavailable — see init error)";
  } else if (!sample) {
    r["engine_selftest"] = "(no sample image on disk — browse a folder first)";
  } else {
    try {
      face::embed_subject_headshot(*engine, *sample, false);
      r["engine_selftest"] = "ran OK (detect + embed pipeline executed)";
    } catch (const std::exception& e) {
      r["engine_selftest"] = "FAILED: " + full_message(e);
    }
  }
  r["exiftool_ver"] = exiftool_version(probes);

  try {
    // BEGIN IMMEDIATE asks for the write lock and ROLLBACK releases it at once, so nothing
    // changes. A read-only or locked database throws here and is reported with its message.
    pool.writer()->exec("BEGIN IMMEDIATE; ROLLBACK;");
    r["db_writable"] = true;
    r["db_error"] = nullptr;
  } catch (const std::exception& e) {
    r["db_writable"] = false;
    r["db_error"] = e.what();
  }
  // Each count takes the writer separately; -1 marks a count that failed.
  r["subjects_count"] = count_rows(pool, "SELECT COUNT(*) FROM subjects");
  r["categories_count"] = count_rows(pool, "SELECT COUNT(*) FROM categories");
  return r;
}

void register_diagnostics_commands(CommandTable& table) {
  table.add("diagnostics_report", [](const Call& c) -> ipc::Json {
    db::DbPool& pool = c.db();
    // Real probes are built fresh on each call from the application's resource lookup.
    return diagnostics_report(c.app, pool, system_diagnostics_probes(c.app.resources));
  });
}

}  // namespace tessary
