// Helpers of the preview tests: warnings caught from the catalog's log, the raw fixture,
// and the size of a JPEG's pixels.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "catalog/fixtures.h"
#include "catalog/ingest_log.h"

namespace tessary::testing {

// Catches the catalog log's warnings for as long as it lives.
class CaughtWarnings {
 public:
  CaughtWarnings() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    sink_->set_pattern("%v");
    logger_ = catalog::ingest_log();
    old_level_ = logger_->level();
    logger_->set_level(spdlog::level::warn);
    logger_->sinks().push_back(sink_);
  }
  ~CaughtWarnings() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(old_level_);
  }
  CaughtWarnings(const CaughtWarnings&) = delete;
  CaughtWarnings& operator=(const CaughtWarnings&) = delete;

  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& line : sink_->last_formatted()) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum old_level_;
};

// JPEG content with an EXIF thumbnail, renamed to .CR2 after ExifTool wrote it: what a
// camera raw looks like to ExifTool.
inline std::filesystem::path write_raw_fixture(const std::filesystem::path& dir,
                                               const std::string& stem) {
  auto main = write_image(gradient(600, 400), dir / (stem + "-main.jpg"));
  auto thumb = write_image(noise(160, 120), dir / (stem + "-thumb.jpg"));
  exiftool_write(main, {"-ThumbnailImage<=" + thumb.string()});
  std::filesystem::remove(thumb);
  auto raw = dir / (stem + ".CR2");
  std::filesystem::rename(main, raw);
  return raw;
}

// Files in `dir` (names only), sorted.
inline std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tessary::testing
