// Test fixtures written with the real ExifTool that the build links as binaries/exiftool.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace tessary::testing {

inline std::filesystem::path exiftool_program() {
  return std::filesystem::path(TESSARY_BINARY_DIR) / "binaries" / "exiftool";
}

// exiftool -overwrite_original ARGS -- FILE (a missing .xmp file is created). Fails the
// test when ExifTool reports an error or a warning, except the one it gives for the EXIF
// chunk libvips writes into WebP files (with a JPEG-style "Exif" prefix).
inline void exiftool_write(const std::filesystem::path& file,
                           const std::vector<std::string>& args) {
  std::vector<std::string> argv{exiftool_program().string(), "-overwrite_original"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--");
  argv.push_back(file.string());
  auto r = platform::run_process(argv, {}, {}, std::chrono::seconds(60));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string err = r.err;
  if (err.rfind("Warning: Improper EXIF header", 0) == 0) err.erase(0, err.find('\n') + 1);
  ASSERT_EQ(err, "") << file;
}

}  // namespace tessary::testing
