// Rating 1,000 photos: the tag writer against the two ways ExifTool can be driven by hand.
//
//   bench_metadata_write [photos=1000] [one-process-photos=photos]
//
// Each run writes XMP-xmp:Rating into fresh copies of the same generated 12-megapixel
// JPEGs (kept in the build tree between runs): the tag writer in one call; one plain
// `exiftool -@ ARGFILE` with an -execute block per photo (the floor); and one ExifTool
// process per photo, the way the writer once worked (over the first one-process-photos
// photos only when asked, its time then scaled to all of them). Target: writer <= 1.3 x
// the argfile batch.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exif/exiftool.h"
#include "exif/write.h"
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

std::vector<std::string> fresh_copies(const std::vector<std::string>& files, const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<std::string> out(files.size());
  bench::parallel_for(static_cast<int>(files.size()), [&](int i) {
    out[i] = (dir / fs::path(files[i]).filename()).string();
    fs::copy_file(files[i], out[i]);
  });
  return out;
}

int failures(const std::vector<exif::FileWriteResult>& results) {
  int n = 0;
  for (const auto& r : results) {
    if (!r.ok) {
      if (n++ == 0) std::fprintf(stderr, "%s: %s\n", r.file_path.c_str(), r.error->c_str());
    }
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int per_process_n = std::min(n, argc > 2 ? std::atoi(argv[2]) : n);
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  const fs::path exiftool = build / "binaries" / "exiftool";

  std::fprintf(stderr, "making %d photos of %dx%d...\n", n, kWidth, kHeight);
  const auto files = bench::make_photos(
      fs::path(TESSARY_BENCH_DATA_DIR) / fmt::format("metadata-{}", n), n, kWidth, kHeight);
  const fs::path scratch = platform::private_temp_dir();

  // The writer.
  auto copies = fresh_copies(files, scratch / "writer");
  auto start = std::chrono::steady_clock::now();
  auto results = exif::xmp_write_args(exiftool, copies, {{"XMP-xmp:Rating", "3", false}});
  const double writer_s = seconds_since(start);
  const int writer_failed = failures(results);

  // The floor: one ExifTool, one -execute block per photo, from an argument file.
  copies = fresh_copies(files, scratch / "argfile");
  const fs::path argfile = scratch / "rating.args";
  {
    std::ofstream out(argfile);
    for (const auto& f : copies)
      out << "-overwrite_original\n-XMP-xmp:Rating=3\n" << f << "\n-execute\n";
  }
  start = std::chrono::steady_clock::now();
  auto batch =
      platform::run_process({exiftool.string(), "-@", argfile.string()}, {.search_path = false});
  const double argfile_s = seconds_since(start);
  if (batch.exit_code != 0) std::fprintf(stderr, "argfile run failed: %s\n", batch.err.c_str());

  // One process per photo, with the writer's former argument vector.
  copies = fresh_copies(files, scratch / "per-process");
  int per_process_failed = 0;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < per_process_n; ++i) {
    auto argv = exif::exiftool_command(exiftool);
    for (const char* a : {"-overwrite_original", "-codedcharacterset=utf8", "-charset",
                          "filename=utf8", "-sep", ", ", "-XMP-xmp:Rating=3", "--"}) {
      argv.emplace_back(a);
    }
    argv.push_back(copies[i]);
    if (platform::run_process(argv, {.search_path = false}).exit_code != 0) ++per_process_failed;
  }
  const double per_process_s = seconds_since(start) * n / per_process_n;

  std::printf(
      "%d photos of %dx%d, %u cores: writer %.2f s (%d failed), argfile batch %.2f s, one "
      "process per photo %.2f s%s (%d failed); writer/argfile %.2f (target <= 1.3), "
      "per-process/writer %.1f\n",
      n, kWidth, kHeight, bench::cores(), writer_s, writer_failed, argfile_s, per_process_s,
      per_process_n < n ? fmt::format(" (scaled from {})", per_process_n).c_str() : "",
      per_process_failed, writer_s / argfile_s, per_process_s / writer_s);
  for (const char* d : {"writer", "argfile", "per-process"}) fs::remove_all(scratch / d);
  return writer_failed == 0 && batch.exit_code == 0 && per_process_failed == 0 ? 0 : 1;
}
