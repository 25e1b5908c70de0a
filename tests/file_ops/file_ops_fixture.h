// File operation tests: the real command table on a real migrated database, photos
// written by libvips, tags written and read by the real ExifTool.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_fixture.h"
#include "platform/process.h"
#include "support/command_fixture.h"
#include "support/exiftool_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/temp_dir.h"

namespace tessary::testing {

namespace fs = std::filesystem;
using ipc::Json;

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// The names in a folder, sorted (hidden temporary files included).
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Width × height as libvips reads them.
inline std::pair<int, int> image_size(const fs::path& p) {
  auto w = platform::run_process({"vipsheader", "-f", "width", p.string()});
  auto h = platform::run_process({"vipsheader", "-f", "height", p.string()});
  EXPECT_EQ(w.exit_code, 0) << w.err;
  return {std::atoi(w.out.c_str()), std::atoi(h.out.c_str())};
}

// The quality whose scaled Annex K luminance table the file's first quantisation table
// matches (entries compared as a sum, which is order-free), or -1.
inline int jpeg_quality_of(const fs::path& p) {
  static const int kLuma[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
  const std::string b = read_bytes(p);
  const auto at = b.find("\xFF\xDB");
  if (at == std::string::npos || at + 5 + 64 > b.size()) return -1;
  if ((static_cast<unsigned char>(b[at + 4]) >> 4) != 0) return -1;  // 16-bit entries
  int sum = 0;
  for (int i = 0; i < 64; ++i) sum += static_cast<unsigned char>(b[at + 5 + i]);
  for (int q = 1; q <= 100; ++q) {
    const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    int s = 0;
    for (int e : kLuma) s += std::clamp((e * scale + 50) / 100, 1, 255);
    if (s == sum) return q;
  }
  return -1;
}

// A tmpfs of `size` mounted on a folder of the test, unmounted at the end.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& size) {
    ok_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~TmpfsMount() {
    if (ok_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  void remount_read_only() {
    ASSERT_EQ(::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  }
  fs::path operator/(const fs::path& p) const { return dir_ / p; }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

class FileOpsTest : public ::testing::Test, public CommandFixture {
 protected:
  std::string jpeg(const fs::path& p, int w = 16, int h = 16) {
    fs::create_directories(p.parent_path());
    write_test_image(p, w, h);
    return p.string();
  }

  void set_rating(const std::string& path, int rating) {
    auto w = db().writer();
    SQLite::Statement st(*w, "INSERT INTO photo_ratings (file_path, rating) VALUES (?, ?)");
    st.bind(1, path);
    st.bind(2, rating);
    st.exec();
  }

  // Every rating row as "path|rating".
  std::vector<std::string> ratings() {
    return sql("SELECT file_path || '|' || rating FROM photo_ratings ORDER BY file_path");
  }

  std::vector<std::string> sql(const std::string& query) {
    auto w = db().writer();
    return column(*w, query);
  }

  static std::vector<Json> failures(const Json& r) {
    return r.at("failed").get<std::vector<Json>>();
  }

  TempDir src_, dst_;
};

}  // namespace tessary::testing
