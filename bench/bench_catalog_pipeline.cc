// Catalog derivatives (a 2048 preview and a 512 thumbnail) of 200 camera-like 12-megapixel
// JPEGs (photos.h) on all cores, against Debian's `vipsthumbnail` making the same two sizes in the
// same run (one process per core, each given its share of the files, once per size).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include "parallel.h"
#include "photos.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <vips/vips8>

#include "catalog/derivatives.h"
#include "catalog/vips_runtime.h"
#include "platform/process.h"
#include "platform/temp_dir.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

// The photo count is shared by both benchmarks. BM_Vipsthumbnail deals these files out by stride,
// so both sides process the same set in every round.
constexpr int kPhotos = 200;
constexpr int kWidth = 4000, kHeight = 3000;
constexpr uint32_t kPreviewDim = 2048;
constexpr uint8_t kQuality = 80;

// The call_once builds the list once per process, on first use, before either benchmark's timing
// loop starts. Later calls return the same vector, so the second benchmark never regenerates or
// rescans the files.
const std::vector<std::string>& photos() {
  static std::vector<std::string> files;
  static std::once_flag once;
  std::call_once(once, [] {
    files = bench::make_photos(fs::path(TESSARY_BENCH_DATA_DIR) / "camera-photos", kPhotos, kWidth,
                               kHeight);
  });
  return files;
}

// The directory is removed and recreated so each round writes into an empty one. Otherwise the
// files left by an earlier round would already be there when the next round writes its outputs.
fs::path fresh_dir(const std::string& name) {
  fs::path dir = platform::private_temp_dir() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Wall-clock and CPU seconds (ours: this process; vipsthumbnail: its child processes)
// of every run. CPU time barely moves with the machine's other load; wall time does.
struct Runs {
  std::vector<double> wall, cpu;
};
// These are globals because main reads them after RunSpecifiedBenchmarks returns. Each repetition
// appends one wall and one CPU figure.
Runs g_ours, g_theirs;

// The result is user plus system time, in seconds, of the process itself (RUSAGE_SELF) or of its
// children that have ended and been waited for (RUSAGE_CHILDREN).
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The vector is taken by value, so the caller's order is untouched. For an even count this picks
// the upper middle: {3,1,2,4} sorts to {1,2,3,4}, and index 4/2=2 gives 3. An empty vector gives
// 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Each round writes a preview and a thumbnail for every photo, named by index, into a directory
// emptied just before the clock starts. An exception from any file is counted rather than stopping
// the others. Any failure marks the repetition as errored with SkipWithError, but its times are
// still recorded.
void BM_CatalogDerivatives(benchmark::State& state) {
  const auto& files = photos();
  for (auto _ : state) {
    const fs::path out = fresh_dir("ours");
    std::atomic<int> failures{0};
    auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds(RUSAGE_SELF);
    bench::parallel_for(kPhotos, [&](int i) {
      try {
        catalog::make_catalog_derivatives(
            files[i], std::nullopt,
            catalog::DerivativeSpec{(out / fmt::format("{}-p.jpg", i)).string(), kPreviewDim,
                                    kQuality},
            catalog::DerivativeSpec{(out / fmt::format("{}-t.jpg", i)).string(), catalog::kThumbDim,
                                    catalog::kThumbQuality},
            std::nullopt);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ++failures;
      }
    });
    // Times are recorded even when a file failed, so a failing round still counts towards the
    // medians.
    g_ours.wall.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    g_ours.cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu_start);
    if (failures > 0) state.SkipWithError("derivatives failed");
  }
  state.counters["photos"] = kPhotos;
}

// One group per core, and each group runs one vipsthumbnail process per size over all of its
// files. For example, 200 photos on 8 cores gives group 0 the files 0, 8, …, 192, which is 25
// files, and 16 processes run per round.
void BM_Vipsthumbnail(benchmark::State& state) {
  const auto& files = photos();
  for (auto _ : state) {
    const fs::path out = fresh_dir("vipsthumbnail");
    std::atomic<int> failures{0};
    const int groups = static_cast<int>(bench::cores());
    auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
    bench::parallel_for(groups, [&](int g) {
      for (auto [size, suffix] :
           {std::pair{kPreviewDim, "p"}, std::pair{catalog::kThumbDim, "t"}}) {
        // fmt fills the {} placeholders and passes %s through unchanged, which vipsthumbnail then
        // replaces with each input's name. For example, suffix "p" with quality 80 gives
        // "%s-p.jpg[Q=80,strip]".
        std::vector<std::string> argv = {
            "vipsthumbnail", "--size", std::to_string(size), "-o",
            (out / fmt::format("%s-{}.jpg[Q={},strip]", suffix, kQuality)).string()};
        for (int i = g; i < kPhotos; i += groups) argv.push_back(files[i]);
        auto r = platform::run_process(argv);
        if (!r.success()) {
          std::fprintf(stderr, "vipsthumbnail: %s\n", r.err.c_str());
          ++failures;
        }
      }
    });
    g_theirs.wall.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    g_theirs.cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu_start);
    if (failures > 0) state.SkipWithError("vipsthumbnail failed");
  }
  state.counters["photos"] = kPhotos;
}

// With Iterations(1) and Repetitions(kRounds), each benchmark body runs its loop once per
// repetition, so each global gets kRounds entries.
constexpr int kRounds = 3;
BENCHMARK(BM_CatalogDerivatives)
    ->Iterations(1)
    ->Repetitions(kRounds)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_Vipsthumbnail)
    ->Iterations(1)
    ->Repetitions(kRounds)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // If a filter left out either benchmark there is nothing to compare, so the summary is skipped.
  if (g_ours.wall.empty() || g_theirs.wall.empty()) return 0;
  // A ratio below 1 means the catalog derivatives finished faster, or used less CPU, than
  // vipsthumbnail.
  const double ours = median(g_ours.wall), theirs = median(g_theirs.wall);
  const double ours_cpu = median(g_ours.cpu), theirs_cpu = median(g_theirs.cpu);
  std::printf(
      "%d photos of %dx%d, preview %u + thumbnail %u, %u workers, medians of %d rounds:\n"
      "  wall: catalog derivatives %.2f s, vipsthumbnail %.2f s, ratio %.2f\n"
      "  cpu:  catalog derivatives %.2f s, vipsthumbnail %.2f s, ratio %.2f\n",
      kPhotos, kWidth, kHeight, kPreviewDim, catalog::kThumbDim, bench::cores(), kRounds, ours,
      theirs, ours / theirs, ours_cpu, theirs_cpu, ours_cpu / theirs_cpu);
  return 0;
}
