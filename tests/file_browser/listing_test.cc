// The folder-level file browser commands on real folders: browse_list_directory,
// browse_list_photos, fs_read_text_file and browse_home_dir.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/command_fixture.h"
#include "support/exiftool_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::CommandFixture;
using testing::ScopedEnv;
using testing::TempDir;

// The file is written in binary mode, so the bytes land as given. The temporary stream closes at
// the end of the statement, so the file is complete before the next line.
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Both the access and modification times are set to the given second. Flags 0 follow links.
void set_mtime(const fs::path& p, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // An ASSERT here only returns from this helper, and the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class Listing : public ::testing::Test, public CommandFixture {
 protected:
  TempDir dir_;
};

// Only real, non-dot subfolders are listed. has_children is true only when the subfolder itself
// holds such a folder. So alpha, whose entries are a dot folder, a file and a link, is false, and
// Beta, holding inner, is true.
TEST_F(Listing, DirectoryListsRealSubfoldersByLowerCasedName) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root / "Beta" / "inner");
  // Only a dot folder, a file and a link to a folder inside: nothing it would list.
  fs::create_directories(root / "alpha" / ".git");
  write_bytes(root / "alpha" / "notes.txt", "x");
  fs::create_directory_symlink(root / "Beta", root / "alpha" / "beta-link");
  // "Ébc" sorts after "éab" only once both are lower-cased: as bytes É (C3 89) < é (C3 A9).
  fs::create_directories(root / "Ébc");
  fs::create_directories(root / "éab");
  fs::create_directories(root / ".hidden" / "x");
  fs::create_directory_symlink(root / "Beta", root / "link");
  write_bytes(root / "file.txt", "x");
  // The byte 0xFF is not UTF-8. The expected listing shows it replaced by U+FFFD in both the path
  // and the name.
  fs::create_directories(root / "bad\xff");

  const auto listed = ok("browse_list_directory", {{"path", root.string()}});
  const std::string r = root.string();
  // The order is alpha, bad, Beta, éab, Ébc: lower-case text order, not byte order. Hidden
  // folders, links and the file are left out.
  EXPECT_EQ(listed, ipc::Json::parse(R"([
    {"path": ")" + r + R"(/alpha", "name": "alpha", "has_children": false},
    {"path": ")" + r + R"(/bad\ufffd", "name": "bad\ufffd", "has_children": false},
    {"path": ")" + r + R"(/Beta", "name": "Beta", "has_children": true},
    {"path": ")" + r + R"(/éab", "name": "éab", "has_children": false},
    {"path": ")" + r + R"(/Ébc", "name": "Ébc", "has_children": false}
  ])"));

  // A path that already ends with "/" gets no second one.
  const auto slashed = ok("browse_list_directory", {{"path", r + "/"}});
  // The same five entries come back with the slash-ended path. The first one shows no doubled
  // slash.
  ASSERT_EQ(slashed.size(), 5u);
  EXPECT_EQ(slashed[0]["path"], r + "/alpha");
}

// Every path that is not a readable folder gives an empty list, not an error.
TEST_F(Listing, DirectoryOfAnythingButAReadableFolderIsEmpty) {
  write_bytes(dir_ / "file.txt", "x");
  fs::create_directories(dir_ / "real" / "sub");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link-to-real");
  // Cut at its NUL, the fourth path would name "real", which holds one folder. Getting 0 shows the
  // whole string is taken, not its prefix.
  const struct {
    std::string path;
    size_t entries;
  } cases[] = {
      {(dir_ / "file.txt").string(), 0},
      {(dir_ / "missing").string(), 0},
      {"", 0},
      {(dir_ / "real").string() + std::string("\0/../..", 7), 0},
      // The folder itself may be a link: it is read like any path.
      {(dir_ / "link-to-real").string(), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("browse_list_directory", {{"path", c.path}}).size(), c.entries) << c.path;
  }
}

TEST_F(Listing, PhotosOfAFolderWithTheirKindsSizesAndTimes) {
  const fs::path folder = dir_ / "card";
  fs::create_directories(folder / "sub");
  // The image is written first and the capture time added after. The mtime is set only after
  // exiftool_write, which rewrites the file.
  testing::write_test_image(folder / "a.JPG");
  testing::exiftool_write(folder / "a.JPG", {"-DateTimeOriginal=2024:06:01 14:30:00"});
  set_mtime(folder / "a.JPG", 1700000000);
  write_bytes(folder / "b.cr2", "not really raw");  // no EXIF to read
  set_mtime(folder / "b.cr2", 1600000000);
  write_bytes(folder / "c.txt", "text");
  write_bytes(folder / "._d.NEF", "AppleDouble companion");
  // A time before 1970 gives a null modified_at, checked below.
  set_mtime(folder / "._d.NEF", -86400);  // before 1970
  testing::write_test_image(folder / "sub" / "e.jpeg");
  // A link to a photo is not listed: the flat result holds 3 entries, a.JPG, b.cr2 and ._d.NEF.
  // c.txt and the subfolder are left out as well.
  fs::create_symlink(folder / "a.JPG", folder / "link.jpg");

  // Records are keyed by file_name. The names here are unique, so none overwrites another.
  auto by_name = [](const ipc::Json& list) {
    std::map<std::string, ipc::Json> out;
    for (const auto& e : list) out[e["file_name"].get<std::string>()] = e;
    return out;
  };
  const auto flat =
      by_name(ok("browse_list_photos", {{"folder", folder.string()}, {"recursive", false}}));
  ASSERT_EQ(flat.size(), 3u);
  // capture_at takes the EXIF time as UTC: 1717200000 for that day's midnight plus 14.5 hours
  // (52200 s) gives 1717252200. The extension is lower-cased ("JPG" becomes "jpg").
  EXPECT_EQ(flat.at("a.JPG").dump(), ipc::Json({{"file_path", (folder / "a.JPG").string()},
                                                {"file_name", "a.JPG"},
                                                {"file_size", fs::file_size(folder / "a.JPG")},
                                                {"modified_at", 1700000000},
                                                {"capture_at", 1717252200},
                                                {"kind", "direct"},
                                                {"extension", "jpg"}})
                                         .dump());
  EXPECT_EQ(flat.at("b.cr2")["kind"], "raw");
  EXPECT_EQ(flat.at("b.cr2")["extension"], "cr2");
  // 14 is the length of "not really raw".
  EXPECT_EQ(flat.at("b.cr2")["file_size"], 14);
  EXPECT_TRUE(flat.at("b.cr2")["capture_at"].is_null());
  EXPECT_EQ(flat.at("b.cr2")["modified_at"], 1600000000);
  // The "._" AppleDouble companion is still listed as a raw photo.
  EXPECT_EQ(flat.at("._d.NEF")["kind"], "raw");
  EXPECT_EQ(flat.at("._d.NEF")["extension"], "nef");
  EXPECT_TRUE(flat.at("._d.NEF")["modified_at"].is_null());

  // The recursive listing adds sub/e.jpeg, for 4 records, each with its full path.
  const auto deep = ok("browse_list_photos", {{"folder", folder.string()}, {"recursive", true}});
  const auto deep_names = by_name(deep);
  EXPECT_EQ(deep.size(), 4u);
  ASSERT_TRUE(deep_names.count("e.jpeg"));
  EXPECT_EQ(deep_names.at("e.jpeg")["file_path"], (folder / "sub" / "e.jpeg").string());

  // A photo given as the folder is the one record; what is no folder gives none.
  const struct {
    std::string folder;
    size_t records;
  } cases[] = {
      {(folder / "a.JPG").string(), 1},
      {(folder / "c.txt").string(), 0},
      {(dir_ / "missing").string(), 0},
      {"", 0},
      {folder.string() + std::string("\0/..", 4), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("browse_list_photos", {{"folder", c.folder}, {"recursive", true}}).size(),
              c.records)
        << c.folder;
  }
}

// The limit is 16 MiB = 16777216 bytes. Exactly that much is read whole, and one byte more is
// refused.
TEST_F(Listing, TextFileIsReadWholeUpToSixteenMebibytesOfValidUtf8) {
  constexpr size_t kLimit = 16 * 1024 * 1024;
  write_bytes(dir_ / "limit.txt", std::string(kLimit, 'a'));
  write_bytes(dir_ / "over.txt", std::string(kLimit + 1, 'a'));
  write_bytes(dir_ / "utf8.txt", "Séance ✓\n");
  write_bytes(dir_ / "empty.txt", "");
  // The literal is split so the escape stays one byte, 0xE9; "\xe9a" would take the "a" as a hex
  // digit. A lone 0xE9 is not valid UTF-8.
  write_bytes(dir_ / "latin1.txt",
              "S\xe9"
              "ance");
  fs::create_directories(dir_ / "folder");
  fs::create_symlink(dir_ / "utf8.txt", dir_ / "link.txt");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  // The file at exactly the limit comes back as one string of full length.
  const auto whole = ok("fs_read_text_file", {{"path", (dir_ / "limit.txt").string()}});
  ASSERT_TRUE(whole.is_string());
  EXPECT_EQ(whole.get<std::string>().size(), kLimit);

  const struct {
    fs::path path;
    bool ok;
    std::string text;
  } cases[] = {
      {dir_ / "utf8.txt", true, "Séance ✓\n"},
      {dir_ / "link.txt", true, "Séance ✓\n"},
      {dir_ / "empty.txt", true, ""},
      // A FIFO without a writer reads as empty instead of holding the command.
      {dir_ / "fifo", true, ""},
      {dir_ / "over.txt", false, "file too large (16777217 bytes, max 16777216)"},
      {dir_ / "latin1.txt", false, "read failed: stream did not contain valid UTF-8"},
      {dir_ / "missing.txt", false, "stat failed: No such file or directory (os error 2)"},
      {dir_ / "folder", false, "read failed: Is a directory (os error 21)"},
  };
  // call() returns failures too. value holds either the text or the error message.
  for (const auto& c : cases) {
    auto reply = call("fs_read_text_file", {{"path", c.path.string()}});
    EXPECT_EQ(reply.ok, c.ok) << c.path;
    EXPECT_EQ(reply.value, c.text) << c.path;
  }

  // A device without a size is cut off at the limit.
  const auto endless = error("fs_read_text_file", {{"path", "/dev/zero"}});
  // rfind with position 0 is a starts-with check. /dev/zero reports no size, so the cut happens
  // while reading.
  EXPECT_EQ(endless.rfind("file too large (", 0), 0u) << endless;
}

// HOME is used only when it is set and valid UTF-8; otherwise the answer is "/".
TEST_F(Listing, HomeDirIsHomeOrTheRoot) {
  const struct {
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {"/home/photographer", "/home/photographer"},
      {std::nullopt, "/"},
      {"/home/\xff", "/"},
  };
  for (const auto& c : cases) {
    // Each case gets its own ScopedEnv.
    ScopedEnv env;
    env.set("HOME", c.home);
    EXPECT_EQ(ok("browse_home_dir"), c.expected);
  }
}

}  // namespace
}  // namespace tessary
