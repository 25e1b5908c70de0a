// The batched person read against the real ExifTool: runs split by count and by bytes,
// runs that read none of their files, and answers under another spelling of a path.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "core/error.h"
#include "exif/read.h"
#include "support/exiftool_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/temp_dir.h"

namespace tessary::exif {
namespace {

namespace fs = std::filesystem;
using testing::exiftool_program;
using testing::TempDir;
using Names = std::vector<std::string>;

class PersonNames : public ::testing::Test {
 protected:
  // A JPEG under the temp folder naming `people` (none: no person tag at all).
  std::string photo(const std::string& name, const Names& people) {
    auto path = dir / name;
    fs::create_directories(path.parent_path());
    testing::write_test_image(path);
    std::vector<std::string> args{"-XMP-dc:Subject=x"};
    for (const auto& p : people) args.push_back("-XMP-iptcExt:PersonInImage=" + p);
    edits.push_back({path, args});
    return path.string();
  }
  void write() { testing::exiftool_write_each(edits); }

  static std::vector<Names> names(const std::vector<exif::PersonNames>& result,
                                  const std::vector<std::string>& paths) {
    std::vector<Names> out;
    EXPECT_EQ(result.size(), paths.size());
    for (size_t i = 0; i < result.size() && i < paths.size(); ++i) {
      EXPECT_EQ(result[i].path, paths[i]);
      out.push_back(result[i].names);
    }
    return out;
  }

  TempDir dir;
  std::vector<testing::ExifToolEdit> edits;
};

TEST_F(PersonNames, EveryBatchingGivesTheSameAnswer) {
  // A missing file first and last, so some runs read none of their files.
  const std::vector<std::string> paths = {
      (dir / "gone1.jpg").string(), photo("a.jpg", {"Jane Doe", "Bob Roe"}),
      photo("b.jpg", {}),           photo("c.jpg", {"Ann Poe"}),
      (dir / "gone2.jpg").string(),
  };
  write();
  const std::vector<Names> expected = {{}, {"Jane Doe", "Bob Roe"}, {}, {"Ann Poe"}, {}};
  const struct {
    const char* name;
    BatchLimits limits;
  } cases[] = {
      {"one run", {}},
      {"two paths a run", {.max_paths = 2}},
      {"one path a run", {.max_paths = 1}},
      {"one path a run by bytes", {.max_paths = 1000, .max_bytes = 1}},
      {"two paths a run by bytes", {.max_paths = 1000, .max_bytes = 2 * (paths[1].size() + 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(read_person_names(exiftool_program(), paths, c.limits), paths), expected);
  }
}

TEST_F(PersonNames, NoRunAnsweringFailsAndNoProgramFails) {
  const std::vector<std::string> gone = {(dir / "x.jpg").string(), (dir / "y.jpg").string()};
  for (size_t per_run : {1, 1000}) {
    try {
      read_person_names(exiftool_program(), gone, {.max_paths = per_run});
      ADD_FAILURE() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message().rfind("exiftool failed (", 0), 0u) << e.full();
      EXPECT_NE(e.message().find("File not found - " + gone[0]), std::string::npos) << e.full();
    }
  }
  try {
    read_person_names(dir / "no-exiftool", gone);
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "spawning exiftool");
  }
  EXPECT_TRUE(read_person_names(dir / "no-exiftool", {}).empty());  // nothing to run
}

TEST_F(PersonNames, AnswerUnderAnotherSpellingIsMatchedByUniqueFileName) {
  // ExifTool on a normalizing file system reports a path as the file system spells it,
  // not as it was asked; here a wrapper around the real ExifTool rewrites the reported
  // folder the same way.
  const auto a = photo("card/100CANON/IMG_0001.JPG", {"Jane Doe"});
  const auto b = photo("card/101CANON/IMG_0002.JPG", {"Bob Roe"});
  const auto c = photo("card/102CANON/IMG_0003.JPG", {"Ann Poe"});
  const auto d = photo("card/103CANON/IMG_0003.JPG", {"Max Moe"});
  write();
  auto wrapper = dir / "exiftool-respelling";
  {
    std::ofstream out(wrapper);
    out << "#!/bin/sh\n"
        << "out=$(\"" << exiftool_program().string() << "\" \"$@\"); rc=$?\n"
        << "printf '%s\\n' \"$out\" | sed 's#/card/#/CARD/#'\n"
        << "exit $rc\n";
  }
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);

  const std::vector<std::string> paths = {a, b, c, d};
  // a and b are found by their unique names; c and d share theirs, and neither guesses.
  EXPECT_EQ(names(read_person_names(wrapper, paths), paths),
            (std::vector<Names>{{"Jane Doe"}, {"Bob Roe"}, {}, {}}));
}

}  // namespace
}  // namespace tessary::exif
