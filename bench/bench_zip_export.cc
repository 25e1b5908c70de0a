// Zipping about 1 GB of generated 12-megapixel JPEGs: the zip export against Info-ZIP's
// `zip` over the same files, in one run.
//
//   bench_zip_export [megabytes=1024] [rounds=5]
//
// The photos are kept in the build tree between runs and read once before the timed runs,
// so every contender reads from the page cache. Each round runs the export (in a child
// process of its own, so its peak resident memory is the export's and not that of the
// photo generator), `zip -q -r -j` (Deflate at zip's default level 6, as the export uses)
// and `zip -q -r -j -0` (stored: reading and writing only, the floor); the export and
// `zip -r` take turns going first. The time figure is the median over the rounds of each
// round's export / `zip -r` ratio. Targets: that ratio at most 1.1, the export's peak
// resident memory under 150 MB. The ratio against `zip -0` is printed as the floor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "delivery/zip_export.h"
#include "photos.h"
#include "platform/process.h"
#include "platform/temp_dir.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

constexpr int kWidth = 4000, kHeight = 3000;
constexpr double kTimeTarget = 1.1;
constexpr double kMemoryTargetMb = 150;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's peak resident memory (VmHWM). Not getrusage's ru_maxrss: that one survives
// exec and would still hold the forked copy of the parent, photo generator and all.
long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The child: exports the files listed one per line in `list` into `output` and prints
// "{seconds} {peak kB before} {peak kB after} {failures}".
int export_child(const std::string& list, const std::string& output) {
  delivery::ZipExportJob job;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) job.file_paths.push_back(line);
  }
  job.output_path = output;
  const long before = peak_rss_kb();
  const auto start = std::chrono::steady_clock::now();
  const auto summary = delivery::run_zip_export(job);
  const double s = seconds_since(start);
  for (const auto& o : summary.outcomes) {
    if (!o.ok) std::fprintf(stderr, "%s: %s\n", o.source_path.c_str(), o.error->c_str());
  }
  std::printf("%.6f %ld %ld %lld\n", s, before, peak_rss_kb(),
              static_cast<long long>(summary.failure_count));
  return summary.failure_count == 0 ? 0 : 1;
}

// Makes photos until they add up to `bytes`; the files, in order.
std::vector<std::string> photos_of_size(const fs::path& dir, std::uintmax_t bytes) {
  int n = 8;
  for (;;) {
    auto files = bench::make_photos(dir, n, kWidth, kHeight);
    std::uintmax_t total = 0;
    for (const auto& f : files) total += fs::file_size(f);
    if (total >= bytes) {
      // Trim to the first files that reach the size.
      std::uintmax_t sum = 0;
      std::size_t k = 0;
      while (k < files.size() && sum < bytes) sum += fs::file_size(files[k++]);
      files.resize(k);
      return files;
    }
    const double mean = static_cast<double>(total) / n;
    n = static_cast<int>(static_cast<double>(bytes) / mean) + 2;
  }
}

void read_all(const std::vector<std::string>& files) {
  std::vector<char> buf(1 << 20);
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    }
  }
}

struct Run {
  double seconds = -1;
  long rss_before_kb = 0;
  long rss_kb = 0;
};

Run run_export(const fs::path& list, const fs::path& output) {
  const auto r = platform::run_process(
      {fs::read_symlink("/proc/self/exe").string(), "--export", list.string(), output.string()});
  Run run;
  if (r.exit_code != 0) {
    std::fprintf(stderr, "export failed (%d): %s\n", r.exit_code, r.err.c_str());
    return run;
  }
  long long failures = 0;
  if (std::sscanf(r.out.c_str(), "%lf %ld %ld %lld", &run.seconds, &run.rss_before_kb, &run.rss_kb,
                  &failures) != 4) {
    std::fprintf(stderr, "export printed: %s\n", r.out.c_str());
    run.seconds = -1;
  }
  return run;
}

double run_zip(const fs::path& dir, const fs::path& output, bool stored) {
  std::vector<std::string> argv{"zip", "-q", "-r", "-j"};
  if (stored) argv.emplace_back("-0");
  argv.push_back(output.string());
  argv.push_back(dir.string());
  const auto start = std::chrono::steady_clock::now();
  const auto r = platform::run_process(argv);
  const double s = seconds_since(start);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "zip failed (%d): %s\n", r.exit_code, r.err.c_str());
    return -1;
  }
  return s;
}

bool archive_tests_ok(const fs::path& archive) {
  const auto r = platform::run_process({"unzip", "-tq", archive.string()});
  if (r.exit_code != 0) std::fprintf(stderr, "unzip -t: %s%s\n", r.out.c_str(), r.err.c_str());
  return r.exit_code == 0;
}

double best(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string listed(const std::vector<double>& v, int digits = 2) {
  std::string s;
  for (double x : v) s += fmt::format("{}{:.{}f}", s.empty() ? "" : " ", x, digits);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--export") == 0) return export_child(argv[2], argv[3]);
  const long mb = argc > 1 ? std::atol(argv[1]) : 1024;
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);

  // The photos sit alone in a folder of their own, so `zip -r` takes exactly these files.
  const fs::path data = fs::path(TESSARY_BENCH_DATA_DIR) / "zip-photos";
  std::fprintf(stderr, "making %ld MB of 4000x3000 photos...\n", mb);
  const auto all = photos_of_size(data, static_cast<std::uintmax_t>(mb) * 1000 * 1000);
  const fs::path dir = platform::private_temp_dir() / "zip-bench";
  const fs::path input = dir / "photos";
  fs::remove_all(dir);
  fs::create_directories(input);
  std::vector<std::string> files;
  std::uintmax_t bytes = 0;
  for (const auto& f : all) {
    const fs::path link = input / fs::path(f).filename();
    std::error_code ec;
    fs::create_hard_link(f, link, ec);
    if (ec) fs::copy_file(f, link);
    files.push_back(link.string());
    bytes += fs::file_size(f);
  }
  const fs::path list = dir / "files.txt";
  {
    std::ofstream out(list);
    for (const auto& f : files) out << f << '\n';
  }
  read_all(files);
  std::printf("%zu photos, %.1f MB\n", files.size(), static_cast<double>(bytes) / 1e6);

  std::vector<double> ours, deflated, stored, ratios;
  long rss_kb = 0, rss_before_kb = 0;
  bool ok = true;
  const fs::path out_ours = dir / "export.zip", out_zip = dir / "zip.zip",
                 out_zip0 = dir / "zip0.zip";
  for (int r = 0; r < rounds && ok; ++r) {
    for (const auto& p : {out_ours, out_zip, out_zip0}) fs::remove(p);
    // The export and `zip -r` take turns going first, so a load that rises or falls
    // during a round does not always favour the same one.
    Run run;
    double z = -1;
    if (r % 2 == 0) {
      run = run_export(list, out_ours);
      z = run_zip(input, out_zip, false);
    } else {
      z = run_zip(input, out_zip, false);
      run = run_export(list, out_ours);
    }
    const double z0 = run_zip(input, out_zip0, true);
    if (run.seconds < 0 || z < 0 || z0 < 0) {
      ok = false;
      break;
    }
    ours.push_back(run.seconds);
    deflated.push_back(z);
    stored.push_back(z0);
    ratios.push_back(run.seconds / z);
    rss_kb = std::max(rss_kb, run.rss_kb);
    rss_before_kb = std::max(rss_before_kb, run.rss_before_kb);
    std::fprintf(stderr, "round %d: export %.2f s, zip -r %.2f s (ratio %.3f), zip -0 %.2f s\n",
                 r + 1, run.seconds, z, run.seconds / z, z0);
  }
  if (ok && !archive_tests_ok(out_ours)) ok = false;
  if (ok) {
    const double o = best(ours), z = best(deflated), z0 = best(stored);
    const double mb_s = static_cast<double>(bytes) / 1e6 / o;
    std::printf("export: %s s (best %.2f s, %.0f MB/s), archive %.1f MB\n", listed(ours).c_str(), o,
                mb_s, static_cast<double>(fs::file_size(out_ours)) / 1e6);
    std::printf("zip -r: %s s (best %.2f s), archive %.1f MB\n", listed(deflated).c_str(), z,
                static_cast<double>(fs::file_size(out_zip)) / 1e6);
    std::printf("zip -0: %s s (best %.2f s), archive %.1f MB\n", listed(stored).c_str(), z0,
                static_cast<double>(fs::file_size(out_zip0)) / 1e6);
    // Each round's own ratio, its two runs side by side, then the median of the rounds: a
    // busy machine moves both runs of a round together far more than the best times of
    // different rounds.
    const double ratio = median(ratios);
    std::printf("export / zip -r per round: %s; median %.3f (target <= %.1f) %s\n",
                listed(ratios, 3).c_str(), ratio, kTimeTarget,
                ratio <= kTimeTarget ? "ok" : "MISSED");
    std::printf("export / zip -0 (the floor), best times: %.3f\n", o / z0);
    const double peak_mb = static_cast<double>(rss_kb) / 1024;
    std::printf(
        "export peak resident memory: %.1f MB (%.1f MB before the export) (target < %.0f "
        "MB) %s\n",
        peak_mb, static_cast<double>(rss_before_kb) / 1024, kMemoryTargetMb,
        peak_mb < kMemoryTargetMb ? "ok" : "MISSED");
    ok = ratio <= kTimeTarget && peak_mb < kMemoryTargetMb;
  }
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
