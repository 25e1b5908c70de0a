// The metadata commands called by name on a real database, with real ExifTool, photos the
// tests write, and exiv2 as a reader independent of ExifTool.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "catalog_listing/catalog_fixture.h"
#include "platform/process.h"
#include "support/photo_fixtures.h"

namespace tessary::testing {

using Json = ipc::Json;

// exiv2's plain values of `key` in `file` ("" when it has none).
inline std::string exiv2_value(const fs::path& file, const std::string& key) {
  auto r = platform::run_process({"exiv2", "-q", "-K", key, "-Pv", "print", file.string()}, {}, {},
                                 std::chrono::seconds(60));
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The number of components exiv2 counts in `key` (an XMP bag's items).
inline std::string exiv2_count(const fs::path& file, const std::string& key) {
  auto r = platform::run_process({"exiv2", "-q", "-K", key, "-Pc", "print", file.string()}, {}, {},
                                 std::chrono::seconds(60));
  std::string out = r.out;
  auto first = out.find_first_not_of(" \n");
  auto last = out.find_last_not_of(" \n");
  return first == std::string::npos ? "" : out.substr(first, last - first + 1);
}

inline std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().string());
  return names;
}

// A 16 × 16 JPEG (or other format by suffix) with the given ExifTool assignments.
inline std::string photo(const fs::path& path, const std::vector<std::string>& args = {}) {
  write_test_image(path);
  if (!args.empty()) exiftool_write(path, args);
  return path.string();
}

class MetadataCommands : public ::testing::Test, public CatalogFixture {
 protected:
  struct IndexRow {
    std::optional<int64_t> capture_at;
    std::optional<std::string> title, keywords;
    std::string indexed_at;
  };
  // The photo_index row of `path`, none when there is none.
  std::optional<IndexRow> index_row(const std::string& path) {
    auto conn = db().writer();
    SQLite::Statement q(*conn,
                        "SELECT capture_at, title, keywords, indexed_at FROM photo_index WHERE "
                        "file_path = ?1");
    q.bind(1, path);
    if (!q.executeStep()) return std::nullopt;
    auto text = [&](int i) {
      return q.getColumn(i).isNull() ? std::nullopt
                                     : std::optional<std::string>(q.getColumn(i).getString());
    };
    IndexRow row;
    if (!q.getColumn(0).isNull()) row.capture_at = q.getColumn(0).getInt64();
    row.title = text(1);
    row.keywords = text(2);
    row.indexed_at = q.getColumn(3).getString();
    return row;
  }

  void age_index() {
    auto conn = db().writer();
    conn->exec("UPDATE photo_index SET indexed_at = '2000-01-01 00:00:00'");
  }

  struct AssetRow {
    std::string content_hash;
    std::optional<int64_t> capture_at;
  };
  AssetRow asset_row(int64_t id) {
    auto conn = db().writer();
    SQLite::Statement q(*conn, "SELECT content_hash, capture_at FROM cat_assets WHERE id = ?1");
    q.bind(1, id);
    EXPECT_TRUE(q.executeStep()) << id;
    AssetRow row{q.getColumn(0).getString(), std::nullopt};
    if (!q.getColumn(1).isNull()) row.capture_at = q.getColumn(1).getInt64();
    return row;
  }

  TempDir photos_;
};

}  // namespace tessary::testing
