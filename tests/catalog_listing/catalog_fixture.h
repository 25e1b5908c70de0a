// Catalogs the tests build with the real ingest, and short ways to call the catalog's
// read and removal commands on them.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/fixtures.h"
#include "ingest/ingest_fixture.h"

namespace tessary::testing {

namespace fs = std::filesystem;

// A file of a tree to catalog: its path below the root, and how it differs from the others.
struct PhotoSpec {
  std::string path;
  int width = 32;                     // distinct sizes give distinct contents
  std::string date;                   // EXIF DateTimeOriginal, "" for none
  std::vector<std::string> people;    // XMP PersonInImage
  std::vector<std::string> keywords;  // IPTC Keywords and XMP dc:Subject
};

class CatalogFixture : public IngestFixture {
 public:
  // Writes the files (JPEGs; a .CR2 gets raw-looking bytes of its own) and their metadata.
  void write_tree(const fs::path& root, const std::vector<PhotoSpec>& specs) {
    std::vector<ExifToolEdit> edits;
    for (const auto& s : specs) {
      const fs::path p = root / s.path;
      fs::create_directories(p.parent_path());
      if (p.extension() == ".CR2") {
        write_bytes(p, "raw bytes of " + s.path);
        continue;
      }
      write_image(gradient(s.width, 24), p);
      std::vector<std::string> args;
      if (!s.date.empty()) args.push_back("-DateTimeOriginal=" + s.date);
      for (const auto& who : s.people) args.push_back("-XMP-iptcExt:PersonInImage+=" + who);
      for (const auto& k : s.keywords) {
        args.push_back("-IPTC:Keywords+=" + k);
        args.push_back("-XMP-dc:Subject+=" + k);
      }
      if (!args.empty()) edits.push_back({p, args});
    }
    if (!edits.empty()) exiftool_write_each(edits);
  }

  void ingest_ok(const fs::path& root) {
    auto r = ingest(root);
    ASSERT_TRUE(r.ok) << r.value;
    ASSERT_EQ(r.value["hash_errors"], ipc::Json::array()) << r.value;
    ASSERT_EQ(r.value["derivative_errors"], ipc::Json::array()) << r.value;
  }

  ipc::Json ok(const std::string& name, const ipc::Json& args = ipc::Json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.value;
    return r.value;
  }

  std::string error(const std::string& name, const ipc::Json& args = ipc::Json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args << ": " << r.value;
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }

  // The listing's file names, in order.
  std::vector<std::string> names(const ipc::Json& filter) {
    std::vector<std::string> out;
    for (const auto& row : ok("catalog_list", {{"filter", filter}})) {
      out.push_back(row["filename"].get<std::string>());
    }
    return out;
  }

  // Asset id by a catalogued file's absolute path; -1 when it is not catalogued.
  int64_t asset_id(const fs::path& file) {
    auto conn = db().writer();
    SQLite::Statement q(*conn,
                        "SELECT i.asset_id FROM cat_file_instances i JOIN cat_volumes v ON v.id "
                        "= i.volume_id WHERE (CASE WHEN v.mount_path = '/' THEN '/' || "
                        "i.rel_path ELSE v.mount_path || '/' || i.rel_path END) = ?1");
    q.bind(1, file.string());
    return q.executeStep() ? q.getColumn(0).getInt64() : -1;
  }

  int64_t volume_id(const std::string& mount_path) {
    auto conn = db().writer();
    SQLite::Statement q(*conn, "SELECT id FROM cat_volumes WHERE mount_path = ?1");
    q.bind(1, mount_path);
    return q.executeStep() ? q.getColumn(0).getInt64() : -1;
  }

  // Every derivative file named in the catalog.
  std::vector<fs::path> derivative_files() {
    auto conn = db().writer();
    SQLite::Statement q(*conn, "SELECT file_path FROM cat_derivatives ORDER BY file_path");
    std::vector<fs::path> out;
    while (q.executeStep()) out.emplace_back(q.getColumn(0).getString());
    return out;
  }

  std::vector<fs::path> derivative_files_of(int64_t asset) {
    auto conn = db().writer();
    SQLite::Statement q(*conn, "SELECT file_path FROM cat_derivatives WHERE asset_id = ?1");
    q.bind(1, asset);
    std::vector<fs::path> out;
    while (q.executeStep()) out.emplace_back(q.getColumn(0).getString());
    return out;
  }
};

// The contents of every file below `root`, by path: to show photos were left alone.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[e.path().string()] = read_bytes(e.path());
  }
  return out;
}

}  // namespace tessary::testing
