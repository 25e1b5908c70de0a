// Whole-run timing of a catalog ingest of camera-like 12-megapixel JPEGs (photos.h),
// against, in the same run:
//   floor  SHA-256 of every byte plus the preview and thumbnail of every file on all
//          cores, without metadata or database;
//   naive  separate programs per file (sha256sum, exiftool -j, two vipsthumbnail calls),
//          files spread over all cores.
// The ingest runs as `tessary-cli invoke catalog_ingest` in a fresh home; its peak memory
// is the child's maximum resident set.
//
//   bench_catalog_ingest [PHOTOS]   (default 1000; the photos are kept between runs)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include "parallel.h"
#include "photos.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vips/vips8>

#include "catalog/content_hash.h"
#include "catalog/derivatives.h"
#include "catalog/vips_runtime.h"
#include "platform/temp_dir.h"

namespace fs = std::filesystem;
using namespace tessary;

extern char** environ;

namespace {

constexpr int kWidth = 4000, kHeight = 3000;
constexpr uint32_t kPreviewDim = 2048;
constexpr uint8_t kQuality = 80;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds used so far by this process (RUSAGE_SELF) or by its waited-for children
// (RUSAGE_CHILDREN). Next to the wall times they show how much of a difference is work
// and how much is waiting, which matters on a machine shared with other work.
double cpu_seconds(int who) {
  struct rusage u {};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timed {
  double wall_s = 0;
  double cpu_s = 0;
};

// Kept in the build tree between runs: making them takes longer than the benchmark.
fs::path data_dir() {
  return TESSARY_BENCH_DATA_DIR;
}

std::vector<std::string> photos(const fs::path& dir, int n) {
  return bench::make_photos(dir, n, kWidth, kHeight);
}

struct ChildRun {
  int status = -1;
  long max_rss_kb = 0;
  double cpu_s = 0;  // the child's and its waited-for children's (ExifTool's)
};

ChildRun wait_for(pid_t pid) {
  ChildRun out;
  struct rusage usage {};
  int status = 0;
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.max_rss_kb = usage.ru_maxrss;
  out.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return out;
}

std::vector<char*> argv_of(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// Runs a program with its output discarded and returns its status (the naive pipeline's
// steps: posix_spawn, the cheapest way to start a program).
ChildRun run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args = argv_of(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed != 0 ? ChildRun{} : wait_for(pid);
}

// The child's high-water mark of resident memory ("VmHWM" in /proc/<pid>/status), or 0
// once it has exited.
long high_water_kb(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (f == nullptr) return 0;
  long kb = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

// The same, with the program's own peak memory. The kernel's maximum resident size of a
// child (wait4) is no use here: it also counts what the child held before its exec, a
// share of this process's memory, which after making the photos and running the floor
// can exceed the ingest's own peak. The high-water mark of the program's own address
// space is read instead, every 10 ms until it exits; the peak is the ingest's working
// set during its derivative phase, held for seconds, so the polling misses nothing.
ChildRun run_measured(const std::vector<std::string>& argv) {
  std::vector<char*> args = argv_of(argv);
  const pid_t pid = fork();
  if (pid < 0) return ChildRun{};
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  std::atomic<bool> done{false};
  std::atomic<long> peak_kb{0};
  std::thread poll([&] {
    // The first reads may still see the forked copy before its exec; those are skipped by
    // waiting until the process runs the program itself.
    const std::string exe = fs::canonical(argv[0]).string();
    bool exec_seen = false;
    while (!done.load()) {
      if (!exec_seen) {
        std::error_code ec;
        exec_seen = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string() == exe;
      }
      if (exec_seen) peak_kb = std::max(peak_kb.load(), high_water_kb(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ChildRun out = wait_for(pid);
  done = true;
  poll.join();
  out.max_rss_kb = peak_kb.load();
  return out;
}

// Reads every photo once, so that the first timed run does not pay for the disk alone
// while the later ones find the files in the page cache.
void warm_page_cache(const std::vector<std::string>& files) {
  bench::parallel_for(static_cast<int>(files.size()), [&](int i) {
    std::FILE* f = std::fopen(files[i].c_str(), "rb");
    if (f == nullptr) return;
    static thread_local std::vector<char> buffer(1 << 20);
    while (std::fread(buffer.data(), 1, buffer.size(), f) == buffer.size()) {
    }
    std::fclose(f);
  });
}

Timed floor_run(const std::vector<std::string>& files, const fs::path& out) {
  fs::remove_all(out);
  fs::create_directories(out);
  std::atomic<int> failures{0};
  const double cpu_start = cpu_seconds(RUSAGE_SELF);
  auto start = std::chrono::steady_clock::now();
  bench::parallel_for(static_cast<int>(files.size()), [&](int i) {
    try {
      const std::string hash = catalog::hash_file_sha256(files[i]);
      catalog::make_catalog_derivatives(
          files[i], std::nullopt,
          catalog::DerivativeSpec{(out / (hash + "-p.jpg")).string(), kPreviewDim, kQuality},
          catalog::DerivativeSpec{(out / (hash + "-t.jpg")).string(), catalog::kThumbDim,
                                  catalog::kThumbQuality},
          std::nullopt);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "floor: %s\n", e.what());
      ++failures;
    }
  });
  const Timed t{seconds_since(start), cpu_seconds(RUSAGE_SELF) - cpu_start};
  if (failures > 0) std::fprintf(stderr, "floor: %d failures\n", failures.load());
  return t;
}

Timed naive_run(const std::vector<std::string>& files, const fs::path& out,
                const std::string& exiftool) {
  fs::remove_all(out);
  fs::create_directories(out);
  std::atomic<int> failures{0};
  const double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
  auto start = std::chrono::steady_clock::now();
  bench::parallel_for(static_cast<int>(files.size()), [&](int i) {
    const std::string stem = (out / std::to_string(i)).string();
    const std::vector<std::vector<std::string>> steps = {
        {"sha256sum", files[i]},
        {exiftool, "-j", "--", files[i]},
        {"vipsthumbnail", "--size", std::to_string(kPreviewDim), "-o", stem + "-p.jpg[Q=80,strip]",
         files[i]},
        {"vipsthumbnail", "--size", "512", "-o", stem + "-t.jpg[Q=80,strip]", files[i]},
    };
    for (const auto& argv : steps) {
      if (run_quietly(argv).status != 0) ++failures;
    }
  });
  const Timed t{seconds_since(start), cpu_seconds(RUSAGE_CHILDREN) - cpu_start};
  if (failures > 0) std::fprintf(stderr, "naive: %d failures\n", failures.load());
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  const std::string cli = (build / "tessary-cli").string();
  const std::string exiftool = (build / "binaries" / "exiftool").string();

  std::fprintf(stderr, "making %d photos of %dx%d...\n", n, kWidth, kHeight);
  const auto files = photos(data_dir() / fmt::format("camera-{}", n), n);
  uintmax_t total_bytes = 0;
  for (const auto& f : files) total_bytes += fs::file_size(f);
  const fs::path scratch = platform::private_temp_dir();
  warm_page_cache(files);

  const Timed floor = floor_run(files, scratch / "floor");

  const fs::path home = scratch / "home";
  fs::remove_all(home);
  fs::create_directories(home);
  ::setenv("TESSARY_LOG", "off", 1);
  const std::string args =
      nlohmann::json{{"root", fs::path(files.front()).parent_path().string()}}.dump();
  auto start = std::chrono::steady_clock::now();
  const ChildRun ingest =
      run_measured({cli, "--home", home.string(), "invoke", "catalog_ingest", args});
  const double ingest_s = seconds_since(start);
  if (ingest.status != 0) std::fprintf(stderr, "ingest failed (status %d)\n", ingest.status);

  const Timed naive = naive_run(files, scratch / "naive", exiftool);

  std::printf(
      "%d photos of %dx%d (%.2f GB), %u cores: ingest %.2f s (%.1f CPU-s), floor %.2f s (%.1f "
      "CPU-s), naive %.2f s (%.1f CPU-s); ingest/floor %.2f (target <= 1.4), naive/ingest %.2f "
      "(target >= 4); ingest peak memory %.0f MB (target < 400)\n",
      n, kWidth, kHeight, static_cast<double>(total_bytes) / 1e9, bench::cores(), ingest_s,
      ingest.cpu_s, floor.wall_s, floor.cpu_s, naive.wall_s, naive.cpu_s, ingest_s / floor.wall_s,
      naive.wall_s / ingest_s, ingest.max_rss_kb / 1024.0);
  fs::remove_all(scratch / "floor");
  fs::remove_all(scratch / "naive");
  fs::remove_all(home);
  return ingest.status == 0 ? 0 : 1;
}
