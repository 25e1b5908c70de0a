// Ratings and photo search tests: the real command table on a real migrated database,
// photos written by libvips, metadata written and read back by the real ExifTool (and
// Exiv2 as a second reader).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db_fixture.h"
#include "platform/process.h"
#include "support/cli.h"
#include "support/command_fixture.h"
#include "support/exiftool_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/temp_dir.h"

namespace tessary::testing {

using ipc::Json;

// The rating and label tags as a reader sees them (none: the tag is absent).
struct XmpRatingTags {
  std::optional<std::string> rating, color_class, label;
  bool operator==(const XmpRatingTags&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const XmpRatingTags& t) {
  auto show = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "-"; };
  return os << "{rating " << show(t.rating) << ", class " << show(t.color_class) << ", label "
            << show(t.label) << "}";
}

// ExifTool's reading of a file (the colour class as its number).
inline XmpRatingTags exiftool_rating_tags(const std::filesystem::path& file) {
  auto r =
      platform::run_process({exiftool_program().string(), "-j", "-G1", "-XMP-xmp:Rating",
                             "-XMP-photomech:ColorClass#", "-XMP-xmp:Label", "--", file.string()},
                            {}, {}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  XmpRatingTags out;
  if (!j.is_array() || j.empty()) return out;
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!j[0].contains(key)) return std::nullopt;
    const auto& v = j[0][key];
    return v.is_string() ? v.get<std::string>() : v.dump();
  };
  out.rating = text("XMP-xmp:Rating");
  out.color_class = text("XMP-photomech:ColorClass");
  out.label = text("XMP-xmp:Label");
  return out;
}

// Exiv2's reading of the same file.
inline XmpRatingTags exiv2_rating_tags(const std::filesystem::path& file) {
  auto r =
      platform::run_process({"exiv2", "-PXkv", file.string()}, {}, {}, std::chrono::seconds(60));
  XmpRatingTags out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const auto start = line.find_first_not_of(' ', space);
    const std::string key = line.substr(0, space);
    const std::string value = start == std::string::npos ? "" : line.substr(start);
    if (key == "Xmp.xmp.Rating") out.rating = value;
    if (key == "Xmp.photomechanic.ColorClass") out.color_class = value;
    if (key == "Xmp.xmp.Label") out.label = value;
  }
  return out;
}

// What tells whether a file was rewritten: ExifTool replaces a file it writes.
struct FileStamp {
  ino_t inode = 0;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

inline FileStamp stamp_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_mtim};
}

class RatingsTest : public ::testing::Test, public CommandFixture {
 protected:
  // A small JPEG without metadata.
  std::string jpeg(const std::string& name) {
    auto p = photos_ / name;
    std::filesystem::create_directories(p.parent_path());
    write_test_image(p);
    return p.string();
  }

  // A raw stand-in: a TIFF written by libvips, given DNGVersion by ExifTool and named .dng.
  std::string dng(const std::string& stem) {
    auto tif = photos_ / (stem + ".tif");
    write_test_image(tif);
    exiftool_write(tif, {"-DNGVersion=1 4 0 0"});
    auto raw = photos_ / (stem + ".dng");
    std::filesystem::rename(tif, raw);
    return raw.string();
  }

  static std::string sidecar_of(const std::string& raw) {
    return (std::filesystem::path(raw).parent_path() / std::filesystem::path(raw).stem()).string() +
           ".xmp";
  }

  void set_rating(const std::vector<std::string>& paths, int rating) {
    EXPECT_EQ(ok("ratings_set_rating_batch", {{"paths", paths}, {"rating", rating}}), nullptr);
  }
  void set_color(const std::vector<std::string>& paths, const Json& label) {
    EXPECT_EQ(ok("ratings_set_color_batch", {{"paths", paths}, {"colorLabel", label}}), nullptr);
  }
  Json get(const std::vector<std::string>& paths) {
    return ok("ratings_get_batch", {{"paths", paths}});
  }
  Json import(const std::vector<std::string>& paths) {
    return ok("ratings_import_from_xmp", {{"paths", paths}});
  }

  void exec(const std::string& sql) { db().writer()->exec(sql); }

  // Every row as "path|rating|label", by path.
  std::vector<std::string> rows() {
    auto w = db().writer();
    return column(*w,
                  "SELECT file_path || '|' || rating || '|' || IFNULL(color_label, '<null>') "
                  "FROM photo_ratings ORDER BY file_path");
  }

  static Json row(const std::string& path, int rating, const Json& label) {
    return Json{{"file_path", path}, {"rating", rating}, {"color_label", label}};
  }

  TempDir photos_;
};

// A copy of the command-line program in a folder of its own: no ExifTool beside it, and
// started there it finds no checkout's copy either.
class CliWithoutExifTool {
 public:
  CliWithoutExifTool() {
    std::filesystem::copy_file(cli_path(), program());
    std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
  }

  platform::ProcessResult invoke(const std::string& name, const Json& args) {
    platform::ProcessOptions opts;
    opts.cwd = place_.path();
    opts.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessary-test-bus");
    opts.unset_env.push_back("TESSARY_LOG");
    return platform::run_process(
        {program().string(), "--home", home_.path().string(), "invoke", name, args.dump()}, opts,
        {}, std::chrono::seconds(120));
  }

  // The error text: the last line of standard error, after the log's lines.
  static std::string error_of(const platform::ProcessResult& r) {
    std::string err = r.err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    const auto last = err.rfind('\n');
    return last == std::string::npos ? err : err.substr(last + 1);
  }

 private:
  std::filesystem::path program() const { return place_ / "tessary-cli"; }
  TempDir place_, home_;
};

}  // namespace tessary::testing
