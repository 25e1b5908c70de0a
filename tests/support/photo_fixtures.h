// Small real image files for tests, written by the libvips command-line tool (the suffix
// picks the format: .jpg, .png, .webp, .tif, .heic). A child process keeps the image
// encoders' own allocations out of the test's leak checker.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace tessary::testing {

// Writes a black image without metadata to `path` in the format its suffix names.
inline void write_test_image(const std::filesystem::path& path, int width = 16, int height = 16) {
  auto r = platform::run_process(
      {"vips", "black", path.string() + "[strip]", std::to_string(width), std::to_string(height)},
      {}, {}, std::chrono::seconds(60));
  ASSERT_EQ(r.exit_code, 0) << path << ": " << r.out << r.err;
}

}  // namespace tessary::testing
