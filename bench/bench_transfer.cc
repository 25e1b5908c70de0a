// Transferring 1,000 generated 12-megapixel JPEGs from one folder to another.
//
//   bench_transfer [photos=1000]
//
// Every photo is read once before the timed runs, and each run writes into an empty folder.
// Copy mode without options (a byte copy of each file under a temporary name, then put in place)
// against `cp -r` of the same folder: target <= 1.15 x. The re-encode path (long edge 2048,
// quality 92) against one `vipsthumbnail --size 2048` process writing quality-92 JPEGs
// without metadata from the same files: target <= 1.5 x.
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

  // Byte copies.
  settle();
  jobs::TransferOptions copy;
  copy.paths = files;
  copy.dest = fresh_dir(scratch / "ours").string();
  auto start = std::chrono::steady_clock::now();
  auto result = jobs::transfer_files(*pool, copy);
  const double ours_s = seconds_since(start);
  if (!result.failed.empty()) {
    std::fprintf(stderr, "%s: %s\n", result.failed[0].source.c_str(),
                 result.failed[0].error.c_str());
    status = 1;
  }
  fs::remove_all(copy.dest);

  settle();
  const fs::path cp_out = fresh_dir(scratch / "cp");
  start = std::chrono::steady_clock::now();
  auto r = platform::run_process({"cp", "-r", source.string(), cp_out.string()});
  const double cp_s = seconds_since(start);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "cp: %s\n", r.err.c_str());
    status = 1;
  }
  fs::remove_all(cp_out);

  // Re-encodes.
  settle();
  jobs::TransferOptions shaped = copy;
  shaped.dest = fresh_dir(scratch / "shaped").string();
  shaped.max_long_edge = 2048;
  shaped.jpeg_quality = 92;
  start = std::chrono::steady_clock::now();
  result = jobs::transfer_files(*pool, shaped);
  const double shaped_s = seconds_since(start);
  if (!result.failed.empty()) status = 1;
  fs::remove_all(shaped.dest);

  settle();
  const fs::path thumbs = fresh_dir(scratch / "vips");
  fs::create_directories(thumbs);
  std::vector<std::string> vips_argv = {"vipsthumbnail", "--size", "2048", "-o",
                                        (thumbs / "%s.jpg[Q=92,strip]").string()};
  vips_argv.insert(vips_argv.end(), files.begin(), files.end());
  start = std::chrono::steady_clock::now();
  r = platform::run_process(vips_argv);
  const double vips_s = seconds_since(start);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "vipsthumbnail: %s\n", r.err.c_str());
    status = 1;
  }
  fs::remove_all(thumbs);

  const double copy_ratio = ours_s / cp_s, shape_ratio = shaped_s / vips_s;
  std::printf("copy:      %.2f s, cp -r %.2f s, ratio %.2f (target <= 1.15)\n", ours_s, cp_s,
              copy_ratio);
  std::printf("re-encode: %.2f s, vipsthumbnail %.2f s, ratio %.2f (target <= 1.5)\n", shaped_s,
              vips_s, shape_ratio);
  fs::remove_all(scratch);
  if (copy_ratio > 1.15 || shape_ratio > 1.5) status = 1;
  return status;
}
