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
//
// Then stamping: the same photos as one job, two subjects each, stamped one after another
// with resolve_and_write_photo and the built-in template set, as the embed job does; against
// one `exiftool -@ ARGFILE` writing the same four values per photo, and one ExifTool process
// per photo with the former stamping argument list (joiner as "-sep", lists joined).
// Targets: stamping <= 1.3 x its argfile batch, and >= 5 x faster than a process per photo.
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
#include "exif/exiftool.h"
#include "exif/write.h"
#include "photos.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "templates/resolver.h"

#include <SQLiteCpp/Statement.h>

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

const char* stamp_tag(const std::string& target) {
  if (target == "UserComment") return "EXIF:UserComment";
  if (target == "Keywords") return "IPTC:Keywords";
  if (target == "Caption-Abstract") return "IPTC:Caption-Abstract";
  return "XMP-iptcExt:PersonInImage";
}

// Stamps `files` as one job; returns 0 when every target was met and nothing failed.
int bench_stamping(const std::vector<std::string>& files, const fs::path& exiftool,
                   const fs::path& scratch, int per_process_n) {
  const int n = static_cast<int>(files.size());
  auto copies = fresh_copies(files, scratch / "stamp");
  fs::remove(scratch / "stamp.db");
  auto pool = db::DbPool::open(scratch / "stamp.db");
  std::vector<std::int64_t> photo_ids;
  {
    auto w = pool->writer();
    w->exec("BEGIN");
    w->exec("INSERT INTO organizations (name) VALUES ('Riverdale High')");
    w->exec(
        "INSERT INTO jobs (external_id, name, organization_id, shoot_date) "
        "VALUES ('FALL24', 'Fall sports', 1, '2024-09-14')");
    const int subjects = std::max(2, n / 5);
    for (int i = 1; i <= subjects; ++i) {
      w->exec(fmt::format(
          "INSERT INTO subjects (external_id, display_name, organization_id, team_or_group) "
          "VALUES ('P{0}', 'Player {0} Lastname', 1, 'Team {1}')",
          i, i % 12));
      w->exec(fmt::format(
          "INSERT INTO job_assignments (job_id, subject_id, stamp_value) VALUES (1, {0}, 'EV-{0}')",
          i));
    }
    for (int i = 0; i < n; ++i) {
      SQLite::Statement q(*w, "INSERT INTO job_photos (job_id, file_path) VALUES (1, ?1)");
      q.bind(1, copies[i]);
      q.exec();
      auto id = w->getLastInsertRowid();
      photo_ids.push_back(id);
      for (int k : {(2 * i) % subjects + 1, (2 * i + 1) % subjects + 1}) {
        w->exec(fmt::format("INSERT INTO photo_subjects (photo_id, subject_id) VALUES ({}, {})", id,
                            k));
      }
    }
    w->exec("COMMIT");
  }

  std::vector<templates::StampedValues> stamped(n);
  int stamp_failed = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    try {
      stamped[i] = templates::resolve_and_write_photo(*pool, exiftool, photo_ids[i]);
    } catch (const std::exception& e) {
      if (stamp_failed++ == 0)
        std::fprintf(stderr, "stamping %s: %s\n", copies[i].c_str(), e.what());
    }
  }
  const double stamp_s = seconds_since(start);

  // The floor: the same values, one -execute block per photo.
  copies = fresh_copies(files, scratch / "stamp-argfile");
  const fs::path argfile = scratch / "stamp.args";
  {
    std::ofstream out(argfile);
    for (int i = 0; i < n; ++i) {
      out << "-overwrite_original\n-codedcharacterset=utf8\n";
      for (const auto& [target, v] : stamped[i]) {
        if (v.multi) {
          for (const auto& item : v.values) out << "-" << stamp_tag(target) << "=" << item << "\n";
        } else {
          out << "-" << stamp_tag(target) << "=" << v.value << "\n";
        }
      }
      out << copies[i] << "\n-execute\n";
    }
  }
  start = std::chrono::steady_clock::now();
  auto batch =
      platform::run_process({exiftool.string(), "-@", argfile.string()}, {.search_path = false});
  const double argfile_s = seconds_since(start);
  if (batch.exit_code != 0)
    std::fprintf(stderr, "stamp argfile run failed: %s\n", batch.err.c_str());

  // One process per photo with the former argument list.
  copies = fresh_copies(files, scratch / "stamp-per-process");
  int per_process_failed = 0;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < per_process_n; ++i) {
    std::vector<std::string> argv{exiftool.string(),
                                  "-overwrite_original",
                                  "-codedcharacterset=utf8",
                                  "-charset",
                                  "filename=utf8",
                                  "-sep",
                                  "; "};
    for (const auto& [target, v] : stamped[i]) {
      std::string value = v.value;
      if (v.multi) {
        value.clear();
        for (size_t k = 0; k < v.values.size(); ++k) value += (k ? "; " : "") + v.values[k];
      }
      argv.push_back(fmt::format("-{}={}", stamp_tag(target), value));
    }
    argv.push_back("--");
    argv.push_back(copies[i]);
    if (platform::run_process(argv, {.search_path = false}).exit_code != 0) ++per_process_failed;
  }
  const double per_process_s = seconds_since(start) * n / per_process_n;

  std::printf(
      "stamping %d photos: resolve_and_write_photo %.2f s (%d failed), argfile batch %.2f s, one "
      "process per photo %.2f s%s (%d failed); stamping/argfile %.2f (target <= 1.3), "
      "per-process/stamping %.1f (target >= 5)\n",
      n, stamp_s, stamp_failed, argfile_s, per_process_s,
      per_process_n < n ? fmt::format(" (scaled from {})", per_process_n).c_str() : "",
      per_process_failed, stamp_s / argfile_s, per_process_s / stamp_s);
  for (const char* d : {"stamp", "stamp-argfile", "stamp-per-process"}) fs::remove_all(scratch / d);
  fs::remove(scratch / "stamp.db");
  return stamp_failed == 0 && batch.exit_code == 0 && per_process_failed == 0 ? 0 : 1;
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
  const int stamping = bench_stamping(files, exiftool, scratch, per_process_n);
  return writer_failed == 0 && batch.exit_code == 0 && per_process_failed == 0 && stamping == 0 ? 0
                                                                                                : 1;
}
