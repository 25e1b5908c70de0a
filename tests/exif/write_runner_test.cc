// The resident ExifTool processes behind the tag writer: values and paths through an
// argument file against the plain argument vector, processes that die or hang, writers
// racing on one photo, and processes that must end with the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/task_pools.h"
#include "exif/read.h"
#include "exif/runner.h"
#include "exif/write.h"
#include "platform/process.h"
#include "support/exiftool_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/temp_dir.h"

namespace tessary::exif {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::exiftool_program;
using testing::TempDir;
using testing::write_test_image;
using Paths = std::vector<std::string>;

constexpr const char* kHelperEnv = "TESSARY_WRITE_HELPER";

// The test program doubles as a writer that ends in a chosen way: it writes one photo,
// records its residents' pids and ends with exit(), _exit() or by waiting to be killed.
[[maybe_unused]] const bool helper_ran = [] {
  // Runs during static initialization, before gtest's main; when the variable is unset it returns
  // false and the program goes on to run its tests normally.
  const char* out = std::getenv(kHelperEnv);
  if (out == nullptr) return false;
  std::string mode = std::getenv("TESSARY_WRITE_HELPER_MODE");
  // Writes one rating through the default resident route, so at least one resident ExifTool
  // process exists before the pids are recorded.
  auto r = xmp_write_args(exiftool_program(), {std::getenv("TESSARY_WRITE_HELPER_PHOTO")},
                          {{"XMP-xmp:Rating", "1", false}});
  {
    // The pids go to a ".part" file that is then renamed to the final name, so the parent, which
    // polls for that name, never reads a half-written list.
    std::ofstream pids(std::string(out) + ".part");
    for (pid_t pid : detail::resident_pids()) pids << pid << "\n";
  }
  fs::rename(std::string(out) + ".part", out);
  // exit runs static destructors and atexit handlers, _exit skips them, and the last mode blocks
  // in pause until the parent sends SIGKILL; residents must end in all three ways. Exit code 3
  // marks a failed write, so the parent's check for 0 also covers the write.
  if (mode == "exit") std::exit(r[0].ok ? 0 : 3);
  if (mode == "_exit") ::_exit(r[0].ok ? 0 : 3);
  for (;;) ::pause();
}();

// Asks exiv2 for the plain value of one key and drops one trailing newline so single values
// compare directly; the comparisons below expect an empty string when exiv2 reports nothing.
std::string exiv2_value(const fs::path& file, const std::string& key) {
  auto r =
      platform::run_process({"exiv2", "-q", "-K", key, "-Pv", "print", file.string()}, {}, {}, 60s);
  std::string out = r.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Whether the process has ended (gone, or a zombie waiting for init).
bool ended(pid_t pid) {
  // A missing /proc entry means the pid is gone. The state letter sits two characters after the
  // last ')', since the command name in parentheses may itself hold ')' or spaces: "1234 (perl) Z
  // 1 ..." yields 'Z'.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

// Stricter than ended: true only once no /proc entry remains, that is, once the process has been
// reaped and is not a zombie.
bool gone(pid_t pid) {
  return !fs::exists("/proc/" + std::to_string(pid));
}

TEST(ExifToolRunner, ValuesArriveExactlyThroughBothRoutes) {
  TempDir dir;
  fs::path injected = dir / "injected.xmp";
  struct Case {
    std::string value;
    // What exiv2 reports when it differs: an XML reader turns CR LF into LF, and exiv2
    // 0.27 does not read the extended XMP that JPEG needs past 64 KiB (empty).
    std::optional<std::string> exiv2;
  };
  // Values that probe edge spaces, "$" and "@" forms, quotes, backslash escapes, line breaks that
  // could start a new argument (the "-o" case would create `injected`), the -execute marker with a
  // fake ready line, and a value past 64 KiB.
  const Case cases[] = {
      {"  leading and trailing  ", {}},
      {" one leading space", {}},
      {"cost $5 @home ${FileName} $$", {}},
      {"quotes \" and ' and `", {}},
      {"back\\slash \\n \\x41 \\", {}},
      {"line\nfeed", {}},
      {"crlf\r\nline", "crlf\nline"},
      {"tab\there", {}},
      {"\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xB7", {}},
      {"-starts with a dash", {}},
      {"x\n-o\n" + injected.string(), {}},
      {"-execute", {}},
      {"-execute42\n{ready42}", {}},
      {std::string(100 * 1024, 'v') + "end", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::string seen_by_exiv2[2];
    // Each value is written twice on separate photos: once through the resident process (false)
    // and once through a one-shot process given a plain argument vector (true).
    for (bool one_shot : {false, true}) {
      SCOPED_TRACE(fmt::format("value {}, one_shot {}", i, one_shot));
      // Value 3 goes to "v3r.jpg" through the resident and to "v3o.jpg" one-shot.
      std::string photo = (dir / fmt::format("v{}{}.jpg", i, one_shot ? "o" : "r")).string();
      write_test_image(photo);
      auto r = xmp_write_args(exiftool_program(), {photo},
                              {{"XMP-photoshop:Headline", c.value, false}}, {.one_shot = one_shot});
      ASSERT_TRUE(r[0].ok) << r[0].error.value_or("");
      auto read = read_exif_json(exiftool_program(), {photo}, {"XMP-photoshop:Headline"});
      // EXPECT_TRUE with == instead of EXPECT_EQ keeps a failure message to the first 200
      // characters, because the last value is over 100 KiB.
      EXPECT_TRUE(read[0].tags["XMP-photoshop:Headline"] == c.value)
          << read[0].tags["XMP-photoshop:Headline"].substr(0, 200);
      // The bool indexes the array: the resident route lands in slot 0 and one-shot in slot 1.
      seen_by_exiv2[one_shot] = exiv2_value(photo, "Xmp.photoshop.Headline");
      EXPECT_TRUE(seen_by_exiv2[one_shot] == c.exiv2.value_or(c.value))
          << seen_by_exiv2[one_shot].substr(0, 200);
    }
    // Both routes must leave the same value as exiv2 reads it, whatever that value is.
    EXPECT_TRUE(seen_by_exiv2[0] == seen_by_exiv2[1]) << "value " << i;
  }
  // Had a line break in a value split into new arguments, "-o <path>" would have written a copy to
  // this path.
  EXPECT_FALSE(fs::exists(injected));
}

TEST(ExifToolRunner, AwkwardPathsAreWrittenAndNulIsRefused) {
  TempDir dir;
  fs::create_directories(dir / "with space");
  // Names with a space in the folder, "%" format-like sequences, non-ASCII bytes, a line break, a
  // leading dash, a hash and a trailing carriage return.
  const std::string names[] = {
      "with space/a photo.jpg",
      "100%f.jpg",
      "%d%f.CR3",
      "f\xC3\xB6t\xC3\xB6.jpg",
      "line\nbreak.jpg",
      "-starts-with-dash.jpg",
      "#hash.jpg",
      "trailing\r.jpg",
  };
  fs::path saved = fs::current_path();
  // The current directory is restored after the loop.
  fs::current_path(dir.path());  // the dash name is given relative
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // A fresh source image for each name, copied over any earlier file so each write starts from
    // the same bytes.
    write_test_image(dir / "src.jpg");
    fs::copy_file(dir / "src.jpg", dir / name, fs::copy_options::overwrite_existing);
    // Only the dash name is given relative, so the path handed to the writer really starts with
    // '-'.
    std::string given = name.starts_with("-") ? name : (dir / name).string();
    auto r = xmp_write_args(exiftool_program(), {given}, {{"XMP-dc:Creator", "Ann", false}});
    ASSERT_TRUE(r[0].ok) << r[0].error.value_or("");
    auto read = read_exif_json(exiftool_program(), {(dir / name).string()}, {"XMP-dc:Creator"});
    EXPECT_EQ(read[0].tags["XMP-dc:Creator"], "Ann");
  }
  fs::current_path(saved);
  // "%d%f.CR3" is a raw, so it is written through a sidecar whose name swaps the extension and
  // keeps "%d%f" as literal text.
  EXPECT_TRUE(fs::exists(dir / "%d%f.xmp"));  // the raw's sidecar, named literally
  // The length 12 keeps the embedded NUL, which is refused for that path before any write.
  auto nul = xmp_write_args(exiftool_program(), {std::string("/tmp/a\0b.jpg", 12)},
                            {{"XMP-dc:Creator", "Ann", false}});
  EXPECT_EQ(nul[0].error, "invalid path: contains a NUL character");
}

// Stops (SIGSTOP) or kills every resident now running; returns their pids.
std::vector<pid_t> signal_residents(int sig) {
  // Only the residents alive at this moment are signalled.
  auto pids = detail::resident_pids();
  for (pid_t pid : pids) ::kill(pid, sig);
  return pids;
}

TEST(ExifToolRunner, DeadOrHungResidentsFailOnePhotoAndAreReplaced) {
  TempDir dir;
  std::string a = (dir / "a.jpg").string(), b = (dir / "b.jpg").string();
  write_test_image(a);
  write_test_image(b);
  const std::vector<ApplyFieldInput> rating = {{"XMP-xmp:Rating", "3", false}};
  // This first write makes sure residents exist and gives a.jpg a known rating of 3.
  ASSERT_TRUE(xmp_write_args(exiftool_program(), {a}, rating)[0].ok);

  // Killed between two photos: nothing fails.
  auto killed = signal_residents(SIGKILL);
  ASSERT_FALSE(killed.empty());
  for (pid_t pid : killed) {
    // Each killed resident gets up to 100 × 20 ms = 2 s to end before the next write.
    for (int i = 0; i < 100 && !ended(pid); ++i) std::this_thread::sleep_for(20ms);
  }
  // The residents are dead before this call starts, so new ones must be used and both photos
  // succeed.
  auto r = xmp_write_args(exiftool_program(), {a, b}, rating);
  EXPECT_TRUE(r[0].ok && r[1].ok) << r[0].error.value_or("") << r[1].error.value_or("");
  // gone rather than ended: the runner must have reaped the killed processes.
  for (pid_t pid : killed) EXPECT_TRUE(gone(pid)) << pid;  // reaped, no zombie

  // Hung past a shortened time limit: that photo fails, the next is written.
  auto stopped = signal_residents(SIGSTOP);
  auto t0 = std::chrono::steady_clock::now();
  r = xmp_write_args(exiftool_program(), {a, b}, {{"XMP-xmp:Rating", "4", false}},
                     {.time_limit = 1s});
  // Finishing well under 10 s shows the hung resident was given up after about 1 s rather than
  // waited on.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(r[0].error, "exiftool timed out after 1 s");
  EXPECT_TRUE(r[1].ok) << r[1].error.value_or("");
  for (pid_t pid : stopped) ::kill(pid, SIGKILL);  // any other stopped one

  // Killed in the middle of a photo.
  ASSERT_TRUE(xmp_write_args(exiftool_program(), {a}, rating)[0].ok);
  stopped = signal_residents(SIGSTOP);
  // The write to a.jpg blocks on a stopped resident. After 500 ms it is killed mid-photo, which
  // must read as the process ending, not as a time-out.
  std::thread killer([&] {
    std::this_thread::sleep_for(500ms);
    for (pid_t pid : stopped) ::kill(pid, SIGKILL);
  });
  r = xmp_write_args(exiftool_program(), {a, b}, {{"XMP-xmp:Rating", "5", false}});
  killer.join();
  EXPECT_FALSE(r[0].ok);
  EXPECT_EQ(r[0].error, "exiftool ended unexpectedly");
  EXPECT_TRUE(r[1].ok) << r[1].error.value_or("");
  // A later write still works, so the dead resident has been replaced and, as checked next,
  // reaped.
  ASSERT_TRUE(xmp_write_args(exiftool_program(), {a}, rating)[0].ok);
  for (pid_t pid : stopped) EXPECT_TRUE(gone(pid)) << pid;
  // a.jpg keeps 3 because the ratings 4 and 5 both failed on it, while b.jpg took 5.
  EXPECT_EQ(exiv2_value(a, "Xmp.xmp.Rating"), "3");
  EXPECT_EQ(exiv2_value(b, "Xmp.xmp.Rating"), "5");
  // Only a.jpg and b.jpg remain, so the interrupted writes left no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(ExifToolRunner, NoResidentOutlivesTheProgram) {
  TempDir dir;
  std::string photo = (dir / "a.jpg").string();
  write_test_image(photo);
  for (std::string mode : {"exit", "_exit", "killed"}) {
    SCOPED_TRACE(mode);
    std::string pid_file = (dir / ("pids-" + mode)).string();
    // Re-runs this same executable with a filter that excludes every test, so only the helper
    // initializer does any work. The /proc/self/exe path is absolute, so no PATH search is needed.
    auto child =
        platform::Child::spawn({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=-*"},
                               {.env = {{kHelperEnv, pid_file},
                                        {"TESSARY_WRITE_HELPER_MODE", mode},
                                        {"TESSARY_WRITE_HELPER_PHOTO", photo}},
                                .search_path = false});
    // Waits up to 600 × 100 ms = 60 s for the helper to publish its pid file.
    for (int i = 0; i < 600 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(pid_file));
    // In "killed" mode the helper sits in pause, so SIGKILL is what ends it, and its exit code is
    // not checked.
    if (mode == "killed") child.send_signal(SIGKILL);
    auto result = child.communicate({}, 60s);
    if (mode != "killed") {
      EXPECT_EQ(result.exit_code, 0) << result.err;
    }
    std::vector<pid_t> pids;
    std::ifstream in(pid_file);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    ASSERT_FALSE(pids.empty());
    for (pid_t pid : pids) {
      // Each resident gets up to 100 × 50 ms = 5 s to end once its parent is gone.
      for (int i = 0; i < 100 && !ended(pid); ++i) std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(ended(pid)) << pid;
    }
  }
}

TEST(XmpWriteArgs, ConcurrentWritersOfOnePhotoKeepEveryTag) {
  TempDir dir;
  std::string jpg = (dir / "a.jpg").string(), raw = (dir / "r.dng").string();
  write_test_image(jpg);
  fs::copy_file(jpg, raw);
  const std::pair<std::string, std::string> tags[] = {
      {"XMP-dc:Creator", "Ann"},      {"XMP-photoshop:Headline", "Head"},
      {"XMP-xmp:Label", "Red"},       {"XMP-xmp:Rating", "4"},
      {"XMP-photoshop:City", "Oslo"}, {"XMP-photoshop:Country", "Norway"},
      {"XMP-dc:Source", "Card 1"},    {"XMP-photomechanic:ColorClass", "3"},
  };
  std::vector<std::thread> threads;
  std::vector<std::vector<FileWriteResult>> results(std::size(tags));
  for (size_t i = 0; i < std::size(tags); ++i) {
    // Eight threads each write one different tag to the same JPEG and DNG at once. All eight must
    // survive, so no thread's rewrite may drop another thread's tag. Each thread fills only its
    // own results slot.
    threads.emplace_back([&, i] {
      results[i] =
          xmp_write_args(exiftool_program(), {jpg, raw}, {{tags[i].first, tags[i].second, false}});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    for (const auto& one : r) EXPECT_TRUE(one.ok) << one.file_path << one.error.value_or("");
  }
  Paths names;
  for (const auto& [tag, value] : tags) names.push_back(tag);
  for (const auto& photo : {jpg, raw}) {
    auto read = read_exif_json(exiftool_program(), {photo}, names);
    // Exactly eight tags, one per thread, on each photo.
    EXPECT_EQ(read[0].tags.size(), std::size(tags)) << photo;
    for (const auto& [tag, value] : tags) {
      // ExifTool reports the PhotoMechanic group as "XMP-photomech", so that tag is looked up
      // under the short name.
      std::string key = tag == "XMP-photomechanic:ColorClass" ? "XMP-photomech:ColorClass" : tag;
      EXPECT_TRUE(read[0].tags.contains(key)) << photo << " " << key;
    }
  }
}

TEST(XmpWriteArgs, RunsInlineOnAFullBlockingPool) {
  TempDir dir;
  TaskPools pools(2, 2);
  constexpr int kCallers = 6;
  std::vector<std::string> photos;
  for (int i = 0; i < kCallers; ++i) {
    photos.push_back((dir / ("p" + std::to_string(i) + ".jpg")).string());
    write_test_image(photos.back());
  }
  std::vector<std::vector<FileWriteResult>> results(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    // Six spawned tasks each wrap the write in pools.blocking, and every call must come back with
    // one ok result for its photo.
    pools.spawn([&, i] {
      results[i] = pools.blocking([&] {
        return xmp_write_args(exiftool_program(), {photos[i]}, {{"XMP-xmp:Rating", "2", false}});
      });
    });
  }
  // Waits for every spawned task before the results are read.
  pools.join();
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].ok) << r[0].error.value_or("");
  }
}

}  // namespace
}  // namespace tessary::exif
