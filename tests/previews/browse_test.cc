// browse_thumbnail and browse_preview through the command table, and the pipeline's
// preview, on photos the tests write (libvips JPEGs, the raw fixture), with the real
// ExifTool and converter.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include "catalog/browse_cache.h"
#include "catalog/file_extension.h"
#include "previews/previews_support.h"
#include "support/cli.h"
#include "support/command_fixture.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
namespace fx = tessary::testing;
using ipc::Json;

// The extension is the text after the last dot of the last name, lower-cased: a name that only
// starts with a dot has none, but "..cr2" gives cr2; a trailing "/" or "/." is skipped but ".." is
// not; a dot in a folder does not count; invalid UTF-8 gives none; a final dot gives an empty
// string.
TEST(PhotoExtension, TakesTheLastNameAfterItsLastDot) {
  struct Case {
    const char* path;
    std::optional<std::string> ext;
  };
  const Case cases[] = {
      {"/x/IMG_1.CR2", "cr2"},
      {"/x/a.b.JpEg", "jpeg"},
      {"IMG_1.nef", "nef"},
      {"/x/.cr2", std::nullopt},
      {"/x/..cr2", "cr2"},
      {"/x/noext", std::nullopt},
      {"/x/a.jpg/", "jpg"},
      {"/x/a.jpg/.", "jpg"},
      {"/x/a.jpg/..", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/x.d/file", std::nullopt},
      {"/x/a.\xff\xfe", std::nullopt},
      {"/x/a.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::lower_extension(c.path), c.ext) << c.path;
}

// Every RAW extension also has a thumbnail; ordinary images have a thumbnail but are not RAW.
TEST(PhotoExtension, RawAndThumbnailSets) {
  for (const char* raw : {"cr2", "cr3", "nef", "nrw", "arw", "sr2", "raf", "orf", "rw2", "dng",
                          "pef", "srw", "x3f", "iiq", "3fr"}) {
    EXPECT_TRUE(catalog::is_raw_extension(raw)) << raw;
    EXPECT_TRUE(catalog::is_thumbnail_extension(raw)) << raw;
  }
  for (const char* image : {"jpg", "jpeg", "jpe", "jfif", "png"}) {
    EXPECT_FALSE(catalog::is_raw_extension(image)) << image;
    EXPECT_TRUE(catalog::is_thumbnail_extension(image)) << image;
  }
  // Upper-case CR2 fails, so callers pass the lower-cased text that lower_extension returns; tif,
  // heic and webp get no thumbnail.
  for (const char* other : {"heic", "tif", "webp", "CR2", "xmp", ""}) {
    EXPECT_FALSE(catalog::is_thumbnail_extension(other)) << other;
  }
}

struct stat status_of(const fs::path& p) {
  // EXPECT, not ASSERT, so a failed stat still returns the zeroed struct and the test goes on.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// photos_ holds the source photos in a temporary folder of its own, apart from the cache under
// home_.
class Browse : public ::testing::Test, public fx::CommandFixture {
 protected:
  fx::CommandReply thumbnail(const fs::path& p) {
    return call("browse_thumbnail", {{"filePath", p.string()}});
  }
  fx::CommandReply preview(const fs::path& p) {
    return call("browse_preview", {{"filePath", p.string()}});
  }
  fs::path cache(std::string_view folder) { return home_ / "cache" / std::string(folder); }
  fx::TempDir photos_;
};

// Photos outside a command's set come back as given, without the file being read.
TEST_F(Browse, PhotosOutsideTheSetsComeBackUnchanged) {
  struct Case {
    const char* command;
    const char* path;
  };
  // HEIC is outside the thumbnail set, ".cr2" and a path ending ".." have no extension, and
  // preview only acts on RAW, so JPG and png come back as given; none of these paths exists.
  for (const auto& c :
       {Case{"browse_thumbnail", "/x/IMG_1.HEIC"}, Case{"browse_thumbnail", "/x/.cr2"},
        Case{"browse_thumbnail", "/x/notes.txt"}, Case{"browse_thumbnail", "/x/IMG_1.JPG/.."},
        Case{"browse_preview", "/x/IMG_1.JPG"}, Case{"browse_preview", "/x/IMG_1.png"},
        Case{"browse_preview", "/x/.cr2"}}) {
    auto r = call(c.command, {{"filePath", c.path}});
    EXPECT_TRUE(r.ok) << c.command << " " << c.path << ": " << r.value;
    EXPECT_EQ(r.value, c.path) << c.command;
  }
  // Passes when the thumbnail cache folder is missing or empty.
  EXPECT_FALSE(fs::exists(cache("browse-thumbs")) &&
               !fx::file_names(cache("browse-thumbs")).empty());
}

TEST_F(Browse, MissingPhotosInTheSetsAreRefused) {
  for (const auto& missing : {photos_ / "gone.jpg", photos_ / "gone.NEF"}) {
    // A missing JPEG and a missing RAW both fail at stat.
    auto r = thumbnail(missing);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "stat " + missing.string() + ": No such file or directory");
  }
  auto r = preview(photos_ / "gone.CR2");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "stat " + (photos_ / "gone.CR2").string() + ": No such file or directory");
}

TEST_F(Browse, ThumbnailIsCachedUntilThePhotoChanges) {
  const fs::path photo = fx::write_image(fx::gradient(800, 600), photos_ / "IMG_1.JPG");
  auto first = thumbnail(photo);
  ASSERT_TRUE(first.ok) << first.value;
  const fs::path cached = first.value.get<std::string>();
  EXPECT_EQ(cached.parent_path(), cache("browse-thumbs"));
  EXPECT_EQ(cached.extension(), ".jpg");
  // 800x600 becomes 512x384: the longer side is scaled to 512 and the height keeps the ratio, 600
  // * 512 / 800.
  const auto size = fx::image_size(cached);
  EXPECT_EQ(size.width, 512);
  EXPECT_EQ(size.height, 384);
  const auto before = status_of(cached);

  // Unchanged photo: the same file, not made again.
  auto again = thumbnail(photo);
  EXPECT_EQ(again.value, first.value);
  const auto after = status_of(cached);
  // The same inode and the same modification nanoseconds show the cached file was neither replaced
  // nor rewritten.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A new version of the photo gets a new name; the old file stays.
  fx::write_image(fx::gradient(600, 800), photo);
  auto changed = thumbnail(photo);
  ASSERT_TRUE(changed.ok) << changed.value;
  EXPECT_NE(changed.value, first.value);
  // The 600x800 version is portrait, so its height takes the 512.
  EXPECT_EQ(fx::image_size(changed.value.get<std::string>()).height, 512);
  EXPECT_EQ(fx::file_names(cache("browse-thumbs")).size(), 2u);
}

TEST_F(Browse, RawPreviewsAreSharedWithThePipeline) {
  const fs::path raw = fx::write_raw_fixture(photos_.path(), "DSC_1");
  auto r = preview(raw);
  ASSERT_TRUE(r.ok) << r.value;
  const fs::path cached = r.value.get<std::string>();
  EXPECT_EQ(cached.parent_path(), cache("browse-previews"));
  EXPECT_GT(fx::image_size(cached).width, 0);
  // The pipeline gets the same cached preview, and a second request returns it again.
  EXPECT_EQ(catalog::preview_path_for_pipeline(app(), raw.string()), cached.string());
  EXPECT_EQ(preview(raw).value, r.value);

  auto thumb = thumbnail(raw);
  ASSERT_TRUE(thumb.ok) << thumb.value;
  EXPECT_EQ(fs::path(thumb.value.get<std::string>()).parent_path(), cache("browse-thumbs"));
}

TEST_F(Browse, PipelineFallsBackToThePhotoWithOneWarning) {
  const fs::path broken = photos_ / "DSC_2.NEF";
  // 4096 bytes of 'x' under a .NEF name hold no preview.
  fx::write_bytes(broken, std::string(4096, 'x'));
  fx::CaughtWarnings warnings;
  EXPECT_EQ(catalog::preview_path_for_pipeline(app(), broken.string()), broken.string());
  // Exactly one warning line starts with this prefix for the one failed attempt.
  EXPECT_EQ(
      warnings
          .lines_starting("preview_path_for_pipeline: " + broken.string() + " — using original: ")
          .size(),
      1u);
  // The failed attempt leaves no file behind in the preview cache.
  EXPECT_TRUE(fx::file_names(cache("browse-previews")).empty());
  // Anything but RAW is the photo itself, whether or not it exists.
  EXPECT_EQ(catalog::preview_path_for_pipeline(app(), "/x/IMG_1.JPG"), "/x/IMG_1.JPG");

  // browse_preview reports the failure instead of falling back to the photo.
  auto r = preview(broken);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.value.get<std::string>().starts_with("no embedded preview in " + broken.string()))
      << r.value;
}

// A copy of the command-line program in a folder of its own has no ExifTool beside it,
// and started there it finds no checkout's copy either.
TEST_F(Browse, WithoutExifToolOnlyRawThumbnailsAreRefused) {
  fx::TempDir place, home;
  const fs::path cli = place / "tessary-cli";
  fs::copy_file(fx::cli_path(), cli);
  fs::permissions(cli, fs::perms::owner_all);
  const fs::path jpeg = fx::write_image(fx::gradient(600, 400), photos_ / "IMG_1.jpg");
  const fs::path raw = fx::write_raw_fixture(photos_.path(), "DSC_1");
  auto run = [&](const fs::path& photo) {
    platform::ProcessOptions opts;
    opts.cwd = place.path();
    // Points the session bus at a path that does not exist and drops TESSARY_LOG, so the child
    // sees neither the caller's bus nor its log setting.
    opts.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessary-test-bus");
    opts.unset_env.push_back("TESSARY_LOG");
    return platform::run_process({cli.string(), "--home", home.path().string(), "invoke",
                                  "browse_thumbnail", Json{{"filePath", photo.string()}}.dump()},
                                 opts, {}, std::chrono::seconds(60));
  };
  // The RAW thumbnail is refused in this setup, so this run exits with code 1.
  auto refused = run(raw);
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  // The error is the last line of standard error, after the log's lines.
  const std::string& err = refused.err;
  // Searching back from the second-to-last character skips the final newline and finds the one
  // before the last line; with no such newline the whole text is used, and output shorter than two
  // characters searches from 0.
  const size_t last = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
  EXPECT_TRUE(err.substr(last == std::string::npos ? 0 : last + 1)
                  .starts_with("exiftool binary not found."))
      << err;

  // A JPEG still gets its thumbnail there, written under the given home, with 600x400 scaled to
  // width 512.
  auto made = run(jpeg);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const fs::path thumb = Json::parse(made.out).get<std::string>();
  EXPECT_EQ(thumb.parent_path().filename(), "browse-thumbs");
  EXPECT_TRUE(thumb.string().starts_with(home.path().string())) << thumb;
  EXPECT_EQ(fx::image_size(thumb).width, 512);
}

// Requests for one photo at the same moment all get the one cache file, whole.
TEST_F(Browse, ConcurrentRequestsLeaveOneWholeFile) {
  const fs::path photo = fx::write_image(fx::noise(1600, 1200), photos_ / "IMG_3.jpg");
  constexpr int kRequests = 8;
  std::vector<std::string> answers(kRequests);
  std::vector<std::thread> threads;
  // Eight threads call browse_thumbnail directly for the same photo at once.
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] { answers[i] = catalog::browse_thumbnail(app(), photo.string()); });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, answers.front());
  // A single name in the folder means no second copy or leftover file was kept, and the full
  // 512x384 size shows the file is whole.
  EXPECT_EQ(fx::file_names(cache("browse-thumbs")),
            std::vector<std::string>{fs::path(answers.front()).filename().string()});
  const auto size = fx::image_size(answers.front());
  EXPECT_EQ(size.width, 512);
  EXPECT_EQ(size.height, 384);
}

// A job on the blocking pool that asks for raw previews and thumbnails waits for nothing
// on that pool: with two blocking threads and six such callers, every one finishes.
TEST_F(Browse, RawPreviewsAskedFromTheBlockingPoolNeverWaitOnIt) {
  constexpr int kCallers = 6;
  std::vector<fs::path> raws;
  for (int i = 0; i < kCallers; ++i) {
    raws.push_back(fx::write_raw_fixture(photos_.path(), "DSC_" + std::to_string(i)));
  }
  std::vector<std::future<std::string>> done;
  for (int i = 0; i < kCallers; ++i) {
    // std::async gives each caller its own thread, which hands the work to the blocking pool and
    // waits for it there.
    done.push_back(std::async(std::launch::async, [this, &raws, i] {
      return app().pools.blocking([this, &raws, i] {
        const std::string raw = raws[i].string();
        // Even-numbered callers ask for a preview, odd-numbered ones for a thumbnail.
        return i % 2 == 0 ? catalog::browse_preview_path(app(), raw)
                          : catalog::browse_thumbnail(app(), raw);
      });
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (auto& f : done) {
    // One shared 120-second deadline covers all six futures, not 120 seconds each.
    if (f.wait_until(deadline) != std::future_status::ready) {
      std::cerr << "deadlock: raw previews still waiting on the blocking pool\n";
      std::_Exit(1);  // the stuck pool threads could never be joined
    }
  }
  for (int i = 0; i < kCallers; ++i) {
    const fs::path out = done[i].get();
    // Each result must land in the cache folder its command uses and be readable as an image.
    EXPECT_EQ(out.parent_path().filename(), i % 2 == 0 ? "browse-previews" : "browse-thumbs");
    EXPECT_GT(fx::image_size(out).width, 0) << out;
  }
}

}  // namespace
}  // namespace tessary
