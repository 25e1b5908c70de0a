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

// Standard error without the warning ExifTool gives for the EXIF chunk libvips writes into
// WebP files (with a JPEG-style "Exif" prefix).
inline std::string exiftool_errors(const std::string& err) {
  std::string out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(start, end - start);
    if (line.find("Improper EXIF header") == std::string::npos) out += line;
    start = end;
  }
  return out;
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
  ASSERT_EQ(exiftool_errors(r.err), "") << file;
}

struct ExifToolEdit {
  std::filesystem::path file;
  std::vector<std::string> args;
};

// Several edits in one ExifTool process (-execute), each as exiftool_write would make it;
// saves a Perl start per file. File names must not start with '-': "--" cannot be used
// between -execute sections.
inline void exiftool_write_each(const std::vector<ExifToolEdit>& edits) {
  std::vector<std::string> argv{exiftool_program().string()};
  for (size_t i = 0; i < edits.size(); ++i) {
    if (i > 0) argv.emplace_back("-execute");
    argv.emplace_back("-overwrite_original");
    argv.insert(argv.end(), edits[i].args.begin(), edits[i].args.end());
    ASSERT_NE(edits[i].file.string().front(), '-') << edits[i].file;
    argv.push_back(edits[i].file.string());
  }
  auto r = platform::run_process(argv, {}, {}, std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(exiftool_errors(r.err), "");
}

}  // namespace tessary::testing
