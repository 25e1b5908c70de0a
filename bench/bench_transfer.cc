// Transferring 1,000 generated 12-megapixel JPEGs from one folder to another.
//
//   bench_transfer [photos=1000] [copy|reencode]
//
// Every photo is read once before the timed runs, and each run writes into an empty folder.
// Copy mode without options (a byte copy of each file under a temporary name, then put in
// place) against `cp -r` of the same folder, each run twice (ours, cp, cp, ours) and the
// faster of each compared: target <= 1.15 x. The re-encode path (long edge 2048, quality 92)
// against one `vipsthumbnail --size 2048` process writing quality-92 JPEGs without metadata
// from the same files: target <= 1.5 x. A second argument runs only that half (for profiling
// one path); the figures are quoted from a run of both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/pool.h"
#include "jobs/transfer.h"
#include "photos.h"
#include "platform/process.h"
#include "platform/temp_dir.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

fs::path fresh_dir(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir.parent_path());
  return dir;
}

// Flushes what the previous run wrote, so no run pays for another's write-back.
void settle() {
  platform::run_process({"sync"});
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string only = argc > 2 ? argv[2] : "";
  if (n <= 0 || (!only.empty() && only != "copy" && only != "reencode")) {
    std::fprintf(stderr, "usage: bench_transfer [photos=1000] [copy|reencode]\n");
    return 2;
  }
  const bool run_copy = only != "reencode", run_reencode = only != "copy";
  std::fprintf(stderr, "making %d photos of %dx%d...\n", n, kWidth, kHeight);
  const fs::path source = fs::path(TESSARY_BENCH_DATA_DIR) / fmt::format("transfer-{}", n);
  const auto files = bench::make_photos(source, n, kWidth, kHeight);
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
    }
  }
  const fs::path scratch = platform::private_temp_dir();
  auto pool = db::DbPool::open(scratch / "transfer.db");
  int status = 0;

  const auto report_failure = [&](const jobs::TransferResult& result) {
    if (result.failed.empty()) return;
    std::fprintf(stderr, "%zu failed, the first %s: %s\n", result.failed.size(),
                 result.failed[0].source.c_str(), result.failed[0].error.c_str());
    status = 1;
  };
  const auto run_tool = [&](const std::vector<std::string>& argv) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = platform::run_process(argv);
    const double s = seconds_since(start);
    if (r.exit_code != 0) {
      std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), r.err.c_str());
      status = 1;
    }
    return s;
  };

  if (run_copy) {
    // Byte copies, in the order ours, cp, cp, ours: the disk is shared and its speed drifts,
    // so each side's faster run is compared.
    const auto ours_once = [&] {
      settle();
      jobs::TransferOptions copy;
      copy.paths = files;
      copy.dest = fresh_dir(scratch / "ours").string();
      const auto start = std::chrono::steady_clock::now();
      report_failure(jobs::transfer_files(*pool, copy));
      const double s = seconds_since(start);
      fs::remove_all(copy.dest);
      return s;
    };
    const auto cp_once = [&] {
      settle();
      const fs::path cp_out = fresh_dir(scratch / "cp");
      const double s = run_tool({"cp", "-r", source.string(), cp_out.string()});
      fs::remove_all(cp_out);
      return s;
    };
    double ours_s = ours_once();
    double cp_s = cp_once();
    cp_s = std::min(cp_s, cp_once());
    ours_s = std::min(ours_s, ours_once());

    const double ratio = ours_s / cp_s;
    std::printf("copy:      %.2f s, cp -r %.2f s, ratio %.2f (target <= 1.15)\n", ours_s, cp_s,
                ratio);
    if (ratio > 1.15) status = 1;
  }

  if (run_reencode) {
    settle();
    jobs::TransferOptions shaped;
    shaped.paths = files;
    shaped.dest = fresh_dir(scratch / "shaped").string();
    shaped.max_long_edge = 2048;
    shaped.jpeg_quality = 92;
    const auto start = std::chrono::steady_clock::now();
    report_failure(jobs::transfer_files(*pool, shaped));
    const double shaped_s = seconds_since(start);
    fs::remove_all(shaped.dest);

    settle();
    const fs::path thumbs = fresh_dir(scratch / "vips");
    fs::create_directories(thumbs);
    std::vector<std::string> vips_argv = {"vipsthumbnail", "--size", "2048", "-o",
                                          (thumbs / "%s.jpg[Q=92,strip]").string()};
    vips_argv.insert(vips_argv.end(), files.begin(), files.end());
    const double vips_s = run_tool(vips_argv);
    fs::remove_all(thumbs);

    const double ratio = shaped_s / vips_s;
    std::printf("re-encode: %.2f s, vipsthumbnail %.2f s, ratio %.2f (target <= 1.5)\n", shaped_s,
                vips_s, ratio);
    if (ratio > 1.5) status = 1;
  }
  fs::remove_all(scratch);
  return status;
}
