// The ExifTool locator, the config file and the command's first arguments, with the real
// ExifTool where the config's effect is the point.
#include "exif/exiftool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "support/exiftool_fixtures.h"
#include "support/temp_dir.h"

namespace tessary::exif {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads the whole file through its stream buffer; an unopenable file yields an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes only a shebang line without execute permission; the locator tests using it need only the
// file to exist at the path.
void touch_program(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
}

// Runs the test body in `dir`, restoring the working folder afterwards.
class WorkingFolder {
 public:
  // The old folder is saved before switching, and the destructor restores it, so an ASSERT that
  // returns early still leaves the working folder as it was.
  explicit WorkingFolder(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// The two look-up modes: one also walks up from the working folder, the other checks only the
// resource folder.
constexpr platform::ResourceLookup kWalkUp{.walk_up = true};
constexpr platform::ResourceLookup kNoWalk{.walk_up = false};

TEST(ExiftoolPath, ResourceFolderCopyWinsWithoutLookingAtTheWorkingFolder) {
  TempDir resources, gone;
  touch_program(resources / "binaries/exiftool");
  WorkingFolder cwd(gone.path());
  // With the working folder deleted, any read of it fails, so success below shows that the
  // resource folder's copy is taken without touching the working folder.
  fs::remove(gone.path());  // the working folder can no longer be read
  for (const auto& lookup : {kWalkUp, kNoWalk}) {
    EXPECT_EQ(exiftool_path(lookup, [&] { return resources.path(); }),
              resources / "binaries/exiftool");
  }
  // Not in the resource folder: only the walk reads the working folder.
  try {
    // The walk has to read the working folder, and that failure surfaces with the context "current
    // dir".
    exiftool_path(kWalkUp, [&] { return gone.path(); });
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "current dir");
  }
  try {
    // Without the walk the deleted folder is never read, so the ordinary not-found error results.
    exiftool_path(kNoWalk, [&] { return gone.path(); });
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("exiftool binary not found.", 0), 0u) << e.full();
  }
}

TEST(ExiftoolPath, ResourceFolderFailureIsReportedWithItsCause) {
  for (const auto& lookup : {kWalkUp, kNoWalk}) {
    try {
      // A failing resource folder is wrapped with context: full() gives "resolving resource dir:
      // no bundle" and what() only the context.
      exiftool_path(lookup, []() -> fs::path { throw Error("no bundle"); });
      ADD_FAILURE() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), "resolving resource dir: no bundle");
      EXPECT_STREQ(e.what(), "resolving resource dir");
    }
  }
}

// From tree/a/b/c/d the program is four levels up and is found; from tree/a/b/c/d/e it is five
// levels up and is not.
TEST(ExiftoolPath, WalkFindsACheckoutsCopyUpToFourLevelsUp) {
  TempDir tree;
  auto program = tree / "src/shell/binaries/exiftool";
  touch_program(program);
  fs::create_directories(tree / "a/b/c/d/e");
  const fs::path relative = "src/shell/binaries/exiftool";
  EXPECT_EQ(platform::find_walking_up(tree.path(), relative), program);
  EXPECT_EQ(platform::find_walking_up(tree / "a/b/c/d", relative), program);
  EXPECT_EQ(platform::find_walking_up(tree / "a/b/c/d/e", relative), std::nullopt);

  // An empty resource folder makes the walk the only way to find the program.
  TempDir empty_resources;
  auto resources = [&] { return empty_resources.path(); };
  {
    WorkingFolder cwd(tree / "a/b/c/d");
    EXPECT_EQ(exiftool_path(kWalkUp, resources), program);
  }
  {
    WorkingFolder cwd(tree / "a/b/c/d/e");
    try {
      exiftool_path(kWalkUp, resources);
      ADD_FAILURE() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message().rfind("exiftool binary not found.", 0), 0u) << e.full();
      // The not-found message also points the user to the setup script.
      EXPECT_NE(e.message().find("scripts/setup-exiftool.sh"), std::string::npos);
    }
  }
}

// An `exiftool` planted two folders above the working folder is run only when the
// look-up walks up (developer builds); otherwise the locator reports it missing.
TEST(ExiftoolPath, PlantedProgramAboveTheWorkingFolderRunsOnlyWhenTheLookupWalksUp) {
  TempDir tree, empty_resources;
  const fs::path marker = tree / "ran";
  const fs::path planted = tree / "src/shell/binaries/exiftool";
  fs::create_directories(planted.parent_path());
  // When run, the planted script creates the marker file, so the marker's presence shows whether
  // it was executed.
  std::ofstream(planted) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  // owner_all includes the execute bit, so the script can be started.
  fs::permissions(planted, fs::perms::owner_all);
  fs::create_directories(tree / "a/b");
  WorkingFolder cwd(tree / "a/b");
  auto resources = [&] { return empty_resources.path(); };
  // Turns both outcomes into one string: "ran <path>" on success, the error message on failure.
  auto run_located = [&](const platform::ResourceLookup& lookup) -> std::string {
    try {
      auto program = exiftool_path(lookup, resources);
      auto r = platform::run_process({program.string(), "-ver"}, {}, {}, std::chrono::seconds(30));
      EXPECT_EQ(r.exit_code, 0) << r.err;
      return "ran " + program.string();
    } catch (const Error& e) {
      return e.message();
    }
  };

  // The no-walk case runs first, so the marker's absence is not masked by an earlier run.
  EXPECT_EQ(run_located(kNoWalk).rfind("exiftool binary not found.", 0), 0u);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(run_located(kWalkUp), "ran " + planted.string());
  EXPECT_TRUE(fs::exists(marker));
}

TEST(ExiftoolPath, RunningProgramFindsTheBuildsCopy) {
  // The test programs live below the build folder; the build's copy is a link to the
  // system's ExifTool, and it runs.
  auto program = testing::exiftool_program();
  // The build's copy must exist for the rest of the exif tests, which run it directly.
  ASSERT_TRUE(fs::exists(program));
  auto r = platform::run_process({program.string(), "-ver"}, {}, {}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(r.out.empty());
}

TEST(ExiftoolConfig, WrittenOnceAndNotRewritten) {
  TempDir folder;
  int calls = 0;
  // The counter shows that the folder provider is asked only once, however many times path() is
  // called.
  ConfigFile config([&] {
    ++calls;
    return folder.path();
  });
  auto first = config.path();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, folder / "morvane-exiftool.config");
  EXPECT_EQ(read_file(*first), exiftool_config_text());
  // Only the config file is left: the temporary name it was written under is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

  fs::remove(*first);
  // The remembered path comes back even though the file is gone, and the provider is not asked
  // again.
  EXPECT_EQ(config.path(), first);
  EXPECT_FALSE(fs::exists(*first));  // remembered, not written again
  EXPECT_EQ(calls, 1);
}

TEST(ExiftoolConfig, FailedWriteGivesNoConfigAndIsTriedAgain) {
  TempDir root;
  auto folder = root / "cfg";
  // A regular file where the folder should be makes the write fail, even for root, which
  // permissions alone would not stop.
  std::ofstream(folder) << "a file where the folder should be";  // as root, chmod won't do
  ConfigFile config([&] { return folder; });
  auto argv = exiftool_command("/usr/bin/exiftool", config);
  // A failed write drops the -config pair, so ExifTool runs without the config instead of failing.
  EXPECT_EQ(argv, std::vector<std::string>{"/usr/bin/exiftool"});
  EXPECT_EQ(config.path(), std::nullopt);

  fs::remove(folder);
  fs::create_directory(folder);
  // The same ConfigFile tries again once the folder exists, so a failure is not remembered.
  argv = exiftool_command("/usr/bin/exiftool", config);
  EXPECT_EQ(argv, (std::vector<std::string>{"/usr/bin/exiftool", "-config",
                                            (folder / "morvane-exiftool.config").string()}));

  // A provider that throws also gives a bare command; the error does not propagate.
  ConfigFile no_folder([]() -> fs::path { throw Error("no temporary folder"); });
  EXPECT_EQ(exiftool_command("exiftool", no_folder), std::vector<std::string>{"exiftool"});
}

TEST(ExiftoolCommand, ProcessConfigLivesOnceInThePrivateFolder) {
  // The one-argument overload uses a config shared by the process, kept in the private temporary
  // folder.
  auto first = exiftool_command("/usr/bin/exiftool");
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], "/usr/bin/exiftool");
  EXPECT_EQ(first[1], "-config");
  fs::path config = first[2];
  EXPECT_EQ(config, platform::private_temp_dir() / "morvane-exiftool.config");
  EXPECT_EQ(read_file(config), exiftool_config_text());

  struct stat folder {};
  ASSERT_EQ(::lstat(config.parent_path().c_str(), &folder), 0);
  // Masking with 07777 also catches setuid, setgid and sticky bits, so the folder must be exactly
  // owner-only.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  auto written_at = fs::last_write_time(config);
  auto second = exiftool_command("/usr/bin/exiftool");
  EXPECT_EQ(second, first);
  // An unchanged write time shows that the second call reused the file instead of rewriting it.
  EXPECT_EQ(fs::last_write_time(config), written_at);
}

// ExifTool 12.57 already knows the GIFT namespace as the group XMP-getty. With the
// config, writes through XMP-GettyImagesGIFT:Personality land in that namespace, but
// grouped reads report them only as XMP-getty:Personality.
TEST(ExiftoolCommand, GiftPersonalityIsWrittenThroughTheConfigAndReadBackAsXmpGetty) {
  TempDir dir;
  auto sidecar = dir / "p.xmp";
  auto write = exiftool_command(testing::exiftool_program());
  // "--" ends the options, so the sidecar path is taken as a file even if it starts with a dash.
  for (const char* a : {"-XMP-GettyImagesGIFT:Personality=Jane Doe",
                        "-XMP-GettyImagesGIFT:Personality=John Roe", "--"}) {
    write.emplace_back(a);
  }
  write.push_back(sidecar.string());
  auto w = platform::run_process(write, {}, {}, std::chrono::seconds(60));
  ASSERT_EQ(w.exit_code, 0) << w.out << w.err;
  EXPECT_EQ(w.err, "");
  auto xmp = read_file(sidecar);
  // The GIFT namespace declaration in the written XMP shows that the config's group was used for
  // the write.
  EXPECT_NE(xmp.find("xmlns:GettyImagesGIFT='http://xmp.gettyimages.com/gift/1.0/'"),
            std::string::npos);
  // Two values are written as one bag, not as repeated properties.
  EXPECT_NE(xmp.find("<rdf:Bag>"), std::string::npos) << xmp;

  auto read = [&](const std::vector<std::string>& tags, bool with_config) {
    auto argv = with_config ? exiftool_command(testing::exiftool_program())
                            : std::vector<std::string>{testing::exiftool_program().string()};
    // -j asks for JSON output and -G1 prefixes each tag name with its group, which is what the
    // keys below rely on.
    argv.insert(argv.end(), {"-j", "-G1"});
    for (const auto& t : tags) argv.push_back("-" + t);
    argv.insert(argv.end(), {"--", sidecar.string()});
    auto r = platform::run_process(argv, {}, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // One file was read, so the answer is the first element of the JSON array.
    return nlohmann::json::parse(r.out).at(0);
  };
  auto gift = read({"XMP-GettyImagesGIFT:Personality"}, true);
  // Asking under the config's group name finds nothing, even with the config loaded.
  EXPECT_FALSE(gift.contains("XMP-GettyImagesGIFT:Personality")) << gift.dump();
  auto getty = read({"XMP-getty:Personality"}, true);
  EXPECT_EQ(getty["XMP-getty:Personality"], nlohmann::json({"Jane Doe", "John Roe"}));
  // The XMP-getty read gives the same answer without the config, so the config matters only for
  // writing.
  EXPECT_EQ(read({"XMP-getty:Personality"}, false), getty);  // no config needed to read

  // Without the config ExifTool refuses the write and says so on standard error.
  auto other = dir / "q.xmp";
  auto r =
      platform::run_process({testing::exiftool_program().string(),
                             "-XMP-GettyImagesGIFT:Personality=Jane Doe", "--", other.string()},
                            {}, {}, std::chrono::seconds(60));
  // Without the config the write is refused and no file is expected; only the message on standard
  // error is checked.
  EXPECT_NE(r.err.find("XMP-GettyImagesGIFT:Personality doesn't exist or isn't writable"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace tessary::exif
