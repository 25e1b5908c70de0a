/*
 * Estimates derivative disk use by making real preview and thumbnail files for a sample of photo
 * groups. estimate_previews scans the tree, picks sample positions and locates ExifTool.
 * run_workers then starts threads that share one EstimateRun: each claims the next sample index
 * atomically, writes both files into the ScratchDir, adds their sizes to atomic totals and deletes
 * them. The totals are divided by the number measured and multiplied by the group count.
 */
#include "catalog/estimate.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "catalog/derivatives.h"
#include "catalog/ingest.h"
#include "catalog/photo_groups.h"
#include "catalog/photo_kind.h"
#include "catalog/preview_settings.h"
#include "core/error.h"
#include "core/utf8.h"
#include "exif/exiftool.h"
#include "platform/temp_dir.h"

namespace tessary::catalog {
namespace {

bool is_directory_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t size_or_zero(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// A new folder of its own inside the process's private temporary folder, removed with
// everything in it when this value goes.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the XXXXXX in place, so the pattern string itself becomes the path of the
    // created folder.
    std::string pattern = (platform::private_temp_dir() / "mvn-estimate-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw Error(std::strerror(errno));
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct EstimateRun {
  std::vector<const PhotoGroup*> sample;
  std::filesystem::path scratch;
  std::optional<std::string> exiftool;
  PreviewSettings settings{};
  // next is the shared work cursor; the byte totals and the measured count are read only after
  // every worker has joined.
  std::atomic<size_t> next{0};
  std::atomic<int64_t> preview_bytes{0}, thumb_bytes{0};
  std::atomic<uint64_t> measured{0};
};

void estimate_worker(EstimateRun& run) {
  for (;;) {
    // fetch_add hands each index to exactly one thread; once the cursor passes the sample size,
    // every worker returns.
    const size_t i = run.next.fetch_add(1);
    if (i >= run.sample.size()) return;
    const std::string& source = run.sample[i]->primary;
    std::optional<std::string> exiftool;
    // ExifTool is passed only for RAW sources, and only when it was found.
    if (run.exiftool && photo_kind_of(utf8::lossy(source)) == PhotoKind::Raw) {
      exiftool = run.exiftool;
    }
    // File names use the sample index, so concurrent workers never write the same scratch file.
    const auto preview = run.scratch / fmt::format("{}-p.jpg", i);
    const auto thumb = run.scratch / fmt::format("{}-t.jpg", i);
    try {
      make_catalog_derivatives(
          source, exiftool,
          DerivativeSpec{preview.string(), run.settings.dim, run.settings.quality},
          DerivativeSpec{thumb.string(), kThumbDim, kThumbQuality}, std::nullopt);
      const int64_t p = size_or_zero(preview);
      // A sample counts only if a non-empty preview was written; the thumb size is then added even
      // when that file is missing, since size_or_zero gives 0 for it.
      if (p >= 1) {
        run.preview_bytes.fetch_add(p);
        run.thumb_bytes.fetch_add(size_or_zero(thumb));
        run.measured.fetch_add(1);
      }
    } catch (const std::exception&) {
      // A sample that cannot be made is left out of the averages.
    }
    std::error_code ignored;
    std::filesystem::remove(preview, ignored);
    std::filesystem::remove(thumb, ignored);
  }
}

void run_workers(EstimateRun& run) {
  std::optional<std::string> failure;
  std::vector<std::thread> workers;
  const unsigned count = ingest_worker_count(std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    try {
      // A thread that cannot be started stops further launches, but the threads already running
      // still drain the whole sample before the error is raised after the join.
      workers.emplace_back([&run] { estimate_worker(run); });
    } catch (const std::exception& e) {
      failure = e.what();
      break;
    }
  }
  for (auto& t : workers) t.join();
  if (failure) throw Error(fmt::format("estimate task join: {}", *failure));
}

}  // namespace

std::vector<size_t> estimate_sample_positions(size_t groups) {
  // For 100 groups the step is 4, giving positions 0, 4, …, 92 (24 in all); for 30 groups the step
  // is 1 and the cap stops at 0..23; for 10 groups all 10 are taken.
  const size_t step = std::max<size_t>(groups / kEstimateSampleCap, 1);
  std::vector<size_t> out;
  for (size_t pos = 0; pos < groups && out.size() < kEstimateSampleCap; pos += step) {
    out.push_back(pos);
  }
  return out;
}

nlohmann::ordered_json to_json(const PreviewEstimate& e) {
  nlohmann::ordered_json j;
  j["files_seen"] = e.files_seen;
  j["groups"] = e.groups;
  j["sampled"] = e.sampled;
  j["avg_preview_bytes"] = e.avg_preview_bytes;
  j["avg_thumb_bytes"] = e.avg_thumb_bytes;
  j["est_total_bytes"] = e.est_total_bytes;
  j["preview_dim"] = e.preview_dim;
  j["preview_quality"] = e.preview_quality;
  return j;
}

PreviewEstimate estimate_previews(db::DbPool& pool, const platform::ResourceLookup& resources,
                                  const std::string& root) {
  if (!is_directory_following_links(root)) throw Error(fmt::format("not a folder: {}", root));
  EstimateRun run;
  run.settings = preview_settings(pool);
  auto [groups, files_seen] = scan_photo_groups(root);
  if (groups.empty()) throw Error(fmt::format("no supported photos found in {}", root));
  for (size_t pos : estimate_sample_positions(groups.size())) run.sample.push_back(&groups[pos]);
  try {
    run.exiftool = exif::exiftool_path(resources).string();
  } catch (const std::exception&) {
    // RAW samples then fail and are left out.
  }
  {
    // The block ends the ScratchDir right after the workers join, so the folder is removed before
    // the averages are computed.
    ScratchDir scratch;
    run.scratch = scratch.path();
    run_workers(run);
  }
  const uint64_t measured = run.measured.load();
  if (measured == 0) {
    throw Error(fmt::format("could not generate sample previews from {}", root));
  }
  PreviewEstimate out;
  out.files_seen = files_seen;
  out.groups = groups.size();
  out.sampled = measured;
  // Integer division: 1,000,005 bytes over 2 samples averages 500,002.
  out.avg_preview_bytes = run.preview_bytes.load() / static_cast<int64_t>(measured);
  out.avg_thumb_bytes = run.thumb_bytes.load() / static_cast<int64_t>(measured);
  // For example, 500 groups at 400,000 + 40,000 bytes give 220,000,000.
  out.est_total_bytes =
      static_cast<int64_t>(out.groups) * (out.avg_preview_bytes + out.avg_thumb_bytes);
  out.preview_dim = run.settings.dim;
  out.preview_quality = run.settings.quality;
  return out;
}

}  // namespace tessary::catalog
