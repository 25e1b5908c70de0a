// The zip export on real files, its archives checked by independent readers: python3's
// zipfile (names, modes, dates, methods, CRCs, contents against the sources), unzip -t and
// zipinfo; a cropped JPEG's metadata read back with ExifTool and exiv2; an output that
// cannot be created, one on a full disk that must leave the earlier file alone, and a card
// pulled while the export reads it.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "delivery/zip_export.h"
#include "jobs/crops.h"
#include "platform/process.h"
#include "support/command_fixture.h"
#include "support/exiftool_fixtures.h"
#include "support/mounts.h"
#include "support/photo_fixtures.h"
#include "support/pulled_card.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Prints one JSON object per entry, and checks each named entry's bytes against a file.
constexpr const char* kInspect = R"py(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
out = {"bad": bad, "entries": [], "differ": []}
for i in z.infolist():
    out["entries"].append({"name": i.filename, "mode": (i.external_attr >> 16) & 0o777,
        "date": list(i.date_time), "method": i.compress_type, "utf8": bool(i.flag_bits & 0x800)})
pairs = sys.argv[2:]
for k in range(0, len(pairs), 2):
    if z.read(pairs[k]) != open(pairs[k + 1], "rb").read():
        out["differ"].append(pairs[k])
print(json.dumps(out))
)py";

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

ipc::Json inspect(const fs::path& zip, const std::vector<std::string>& pairs = {}) {
  std::vector<std::string> argv = {"python3", "-c", kInspect, zip.string()};
  argv.insert(argv.end(), pairs.begin(), pairs.end());
  const auto r = platform::run_process(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return ipc::Json::parse(r.out);
}

// The bytes of one entry, written to `to`.
void extract(const fs::path& zip, const std::string& entry, const fs::path& to) {
  const auto r = platform::run_process(
      {"python3", "-c",
       "import sys,zipfile; "
       "open(sys.argv[3],'wb').write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))",
       zip.string(), entry, to.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::string run_out(const std::vector<std::string>& argv) {
  const auto r = platform::run_process(argv, {}, {}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

class ZipExport : public ::testing::Test, public CommandFixture {
 protected:
  TempDir tmp_;
};

TEST_F(ZipExport, NamesSettingsAndContentsReadBackByOtherTools) {
  const auto src = tmp_ / "src";
  std::vector<std::string> paths;
  for (const char* folder : {"a", "b", "c"}) {
    const auto p = src / folder / "IMG_0001.JPG";
    fs::create_directories(p.parent_path());
    write_test_image(p);
    paths.push_back(p.string());
  }
  write_bytes(src / "a" / "README", "plain");
  write_bytes(src / "b" / "README", "plain 2");
  write_bytes(src / "a" / ".profile", "p1");
  write_bytes(src / "b" / ".profile", "p2");
  write_bytes(src / "raw1" / "IMG_0001.CR2", noise(5000, 1));
  write_bytes(src / "raw2" / "IMG_0001.CR2", noise(6000, 2));
  write_bytes(src / "raw2" / "IMG_0001.xmp", "<x:xmpmeta/>");
  write_bytes(src / "a" / "IMG_0001.xmp", "never rides with a JPEG");
  write_bytes(src / "Zoë 1.txt", "non-ascii");
  write_bytes(src / "a\\..\\b.txt", "backslashes");
  write_test_image(src / "crop.jpg", 64, 48);
  write_test_image(src / "ident.jpg", 32, 32);
  write_test_image(src / "pic.png", 32, 32);
  {
    auto w = db().writer();
    jobs::set_crop(*w, (src / "crop.jpg").string(), {0.25f, 0.25f, 0.5f, 0.5f, 0});
    jobs::set_crop(*w, (src / "ident.jpg").string(), {0, 0, 1, 1, 0});
    jobs::set_crop(*w, (src / "pic.png").string(), {0.25f, 0.25f, 0.5f, 0.5f, 0});
  }
  for (const auto& rel :
       {"a/README", "b/README", "a/.profile", "b/.profile", "raw1/IMG_0001.CR2",
        "raw2/IMG_0001.CR2", "Zoë 1.txt", "a\\..\\b.txt", "crop.jpg", "ident.jpg", "pic.png"}) {
    paths.push_back((src / rel).string());
  }
  paths.push_back(paths[0]);  // the same path twice

  const auto out = tmp_ / "new" / "folder" / "out.zip";
  const auto r = ok("zip_export_run",
                    {{"filePaths", paths}, {"outputPath", out.string()}, {"embedMetadata", true}});
  EXPECT_EQ(r["status"], "success") << r.dump(1);
  EXPECT_EQ(r["success_count"], paths.size());
  EXPECT_EQ(r["output_path"], out.string());
  ASSERT_EQ(r["outcomes"].size(), paths.size());

  const std::vector<std::string> names = {
      "IMG_0001.JPG",   "IMG_0001_1.JPG", "IMG_0001_2.JPG", "README",
      "README_1",       ".profile",       "_1.profile",     "IMG_0001.CR2",
      "IMG_0001_1.CR2", "IMG_0001_1.xmp", "Zoë 1.txt",      "a_.._b.txt",
      "crop.jpg",       "ident.jpg",      "pic.png",        "IMG_0001_3.JPG"};
  std::vector<std::string> pairs = {"IMG_0001_1.JPG", paths[1],
                                    "README_1",       paths[4],
                                    "_1.profile",     paths[6],
                                    "IMG_0001_1.CR2", paths[8],
                                    "IMG_0001_1.xmp", (src / "raw2" / "IMG_0001.xmp").string(),
                                    "Zoë 1.txt",      paths[9],
                                    "a_.._b.txt",     paths[10],
                                    "ident.jpg",      paths[12],
                                    "pic.png",        paths[13],
                                    "IMG_0001_3.JPG", paths[0]};
  const auto info = inspect(out, pairs);
  EXPECT_EQ(info["bad"], nullptr);
  EXPECT_EQ(info["differ"], ipc::Json::array());
  std::vector<std::string> got;
  for (const auto& e : info["entries"]) {
    got.push_back(e["name"]);
    EXPECT_EQ(e["mode"], 0644) << e["name"];
    EXPECT_EQ(e["date"], ipc::Json({1980, 1, 1, 0, 0, 0})) << e["name"];
    EXPECT_EQ(e["method"], 8) << e["name"];  // Deflate
  }
  EXPECT_EQ(got, names);

  // The cropped JPEG was re-encoded: smaller than its source and a JPEG of the crop.
  std::int64_t total = 0;
  for (const auto& o : r["outcomes"]) total += o["bytes"].get<std::int64_t>();
  EXPECT_EQ(r["total_bytes"], total);
  EXPECT_NE(r["outcomes"][paths.size() - 4]["bytes"], fs::file_size(paths[paths.size() - 4]));
  const auto probe =
      platform::run_process({"python3", "-c",
                             "import sys,zipfile; d=zipfile.ZipFile(sys.argv[1]).read('crop.jpg'); "
                             "print(d[:2].hex())",
                             out.string()});
  EXPECT_EQ(probe.out, "ffd8\n");

  // A new archive gets the mode of any new file: 0666 less the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(out).permissions()), 0666 & ~mask);
  EXPECT_EQ(platform::run_process({"unzip", "-tq", out.string()}).exit_code, 0);
  const auto zi = platform::run_process({"zipinfo", out.string()});
  EXPECT_EQ(zi.exit_code, 0);
  EXPECT_NE(zi.out.find("-rw-r--r--"), std::string::npos);
  EXPECT_NE(zi.out.find("80-Jan-01 00:00"), std::string::npos) << zi.out;
}

// A cropped JPEG is a new file: with embedMetadata its source's people, keywords and EXIF
// come back onto it, upright (Orientation 1, since the pixels were turned) and without the
// source's thumbnail of the uncropped picture; without embedMetadata it leaves bare.
TEST_F(ZipExport, ACroppedJpegCarriesItsSourcesMetadataOnlyWhenAsked) {
  const auto photo = tmp_ / "src" / "tagged.jpg";
  const auto thumb = tmp_ / "thumb.jpg";
  fs::create_directories(photo.parent_path());
  write_test_image(photo, 80, 60);
  write_test_image(thumb, 8, 6);
  exiftool_write(
      photo, {"-XMP-iptcExt:PersonInImage=Ann Lee", "-IPTC:Keywords=Final", "-EXIF:Artist=Jo Snap",
              "-Orientation#=6", "-ThumbnailImage<=" + thumb.string()});
  ASSERT_THAT(run_out({"exiv2", "-pa", photo.string()}),
              HasSubstr("Exif.Thumbnail.JPEGInterchangeFormat"));
  {
    auto w = db().writer();
    jobs::set_crop(*w, photo.string(), {0.25f, 0.25f, 0.5f, 0.5f, 0});
  }
  for (const bool embed : {true, false}) {
    SCOPED_TRACE(embed ? "embed" : "bare");
    const auto out = tmp_ / (embed ? "embed.zip" : "bare.zip");
    const auto got = tmp_ / (embed ? "embed.jpg" : "bare.jpg");
    const auto r = ok(
        "zip_export_run",
        {{"filePaths", {photo.string()}}, {"outputPath", out.string()}, {"embedMetadata", embed}});
    ASSERT_EQ(r["status"], "success") << r.dump(1);
    extract(out, "tagged.jpg", got);
    EXPECT_EQ(r["outcomes"][0]["bytes"], fs::file_size(got));
    const std::string tags =
        run_out({exiftool_program().string(), "-S", "-n", "-PersonInImage", "-Keywords", "-Artist",
                 "-Orientation", "-ThumbnailImage", "-ImageWidth", "-ImageHeight", got.string()});
    const std::string exiv2 = run_out({"exiv2", "-pa", got.string()});
    // Cropped to 40 x 30 in the stored grid, then turned upright.
    EXPECT_THAT(tags, HasSubstr("ImageWidth: 30\nImageHeight: 40"));
    if (embed) {
      EXPECT_THAT(tags, HasSubstr("PersonInImage: Ann Lee"));
      EXPECT_THAT(tags, HasSubstr("Keywords: Final"));
      EXPECT_THAT(tags, HasSubstr("Artist: Jo Snap"));
      EXPECT_THAT(tags, HasSubstr("Orientation: 1"));
      EXPECT_THAT(tags, Not(HasSubstr("ThumbnailImage")));
      EXPECT_THAT(exiv2, HasSubstr("Xmp.iptcExt.PersonInImage"));
      EXPECT_THAT(exiv2, HasSubstr("Iptc.Application2.Keywords"));
      EXPECT_THAT(exiv2, HasSubstr("Exif.Image.Artist"));
      // The thumbnail picture is gone; ExifTool leaves the small IFD1 of its settings.
      EXPECT_THAT(exiv2, Not(HasSubstr("Exif.Thumbnail.JPEGInterchangeFormat")));
    } else {
      EXPECT_EQ(tags, "ImageWidth: 30\nImageHeight: 40\n");
      EXPECT_THAT(exiv2, Not(HasSubstr("PersonInImage")));
      EXPECT_THAT(exiv2, Not(HasSubstr("Keywords")));
      EXPECT_THAT(exiv2, Not(HasSubstr("Artist")));
    }
  }
}

// When the metadata cannot be copied, the cropped photo fails rather than leaving without
// it; the other files are unaffected.
TEST(ZipExportMetadata, ACopyThatFailsFailsOnlyThatPhoto) {
  TempDir tmp;
  const auto cropped = tmp / "crop.jpg";
  const auto plain = tmp / "plain.jpg";
  write_test_image(cropped, 40, 40);
  write_test_image(plain, 20, 20);
  struct Case {
    std::string program, missing, error;
  };
  const std::vector<Case> cases = {
      {"", "exiftool binary not found", "copying metadata: exiftool binary not found"},
      {"/bin/false", "", "copying metadata: exiftool exited with status 1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    delivery::ZipExportJob job;
    job.file_paths = {cropped.string(), plain.string()};
    job.output_path = (tmp / "out.zip").string();
    job.embed_metadata = true;
    job.crops.emplace(cropped.string(),
                      jobs::PhotoCrop{cropped.string(), 0.25f, 0.25f, 0.5f, 0.5f, 0});
    job.exiftool = k.program;
    job.exiftool_missing = k.missing;
    const auto s = delivery::run_zip_export(job);
    EXPECT_EQ(s.status, "partial");
    EXPECT_EQ(s.outcomes[0].error, k.error);
    EXPECT_TRUE(s.outcomes[1].ok);
    EXPECT_EQ(inspect(job.output_path, {"plain.jpg", plain.string()})["entries"].size(), 1u);
  }
}

// Files are read in 64 KiB blocks and handed to libzip in smaller pieces: sizes around the
// block's edges come out whole.
TEST(ZipExportContents, FilesOfEverySizeAroundTheReadBlockComeOutWhole) {
  TempDir tmp;
  delivery::ZipExportJob job;
  job.output_path = (tmp / "sizes.zip").string();
  std::vector<std::string> pairs;
  for (const std::size_t size : {0, 1, 8191, 65535, 65536, 65537, 3 * 65536 + 12345}) {
    const auto p = tmp / ("f" + std::to_string(size) + ".bin");
    write_bytes(p, noise(size, static_cast<unsigned>(size)));
    job.file_paths.push_back(p.string());
    pairs.push_back(p.filename().string());
    pairs.push_back(p.string());
  }
  const auto s = delivery::run_zip_export(job);
  EXPECT_EQ(s.status, "success");
  for (std::size_t i = 0; i < job.file_paths.size(); ++i) {
    EXPECT_EQ(s.outcomes[i].bytes, fs::file_size(job.file_paths[i])) << job.file_paths[i];
  }
  const auto info = inspect(job.output_path, pairs);
  EXPECT_EQ(info["bad"], nullptr);
  EXPECT_EQ(info["differ"], ipc::Json::array());
  EXPECT_EQ(info["entries"].size(), job.file_paths.size());
}

TEST_F(ZipExport, EveryFileMissingLeavesAValidEmptyArchive) {
  const auto out = tmp_ / "empty.zip";
  const std::vector<std::string> paths = {(tmp_ / "gone1.jpg").string(),
                                          (tmp_ / "gone2.jpg").string()};
  const auto r = ok("zip_export_run",
                    {{"filePaths", paths}, {"outputPath", out.string()}, {"embedMetadata", false}});
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["failure_count"], 2);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(r["outcomes"][i]["error"].get<std::string>().rfind("opening " + paths[i] + ": ", 0),
              0u)
        << r["outcomes"][i];
    EXPECT_EQ(r["outcomes"][i]["ok"], false);
  }
  EXPECT_EQ(fs::file_size(out), 22u);
  EXPECT_EQ(inspect(out)["entries"], ipc::Json::array());
}

TEST_F(ZipExport, ArgumentsAreCheckedBeforeAnythingIsTouched) {
  const auto file = tmp_ / "x.txt";
  write_bytes(file, "x");
  struct Case {
    ipc::Json paths;
    std::string output, want;
  };
  const std::vector<Case> cases = {
      {ipc::Json::array(), (tmp_ / "a.zip").string(), "no files selected"},
      {ipc::Json::array({file.string()}), "   ", "output path is empty"},
      {ipc::Json::array({file.string()}), "", "output path is empty"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(error("zip_export_run",
                    {{"filePaths", k.paths}, {"outputPath", k.output}, {"embedMetadata", false}}),
              k.want);
  }
  EXPECT_FALSE(fs::exists(tmp_ / "a.zip"));
}

// More entries than a plain zip directory counts (65,535): the archive needs its ZIP64
// end records, and both readers must see every entry.
TEST(ZipExportLarge, SeventyThousandEntries) {
  TempDir tmp;
  delivery::ZipExportJob job;
  job.output_path = (tmp / "many.zip").string();
  const auto dir = tmp / "many";
  fs::create_directories(dir);
  for (int i = 0; i < 70000; ++i) {
    const auto p = dir / ("f" + std::to_string(i) + ".txt");
    std::ofstream(p) << i;
    job.file_paths.push_back(p.string());
  }
  const auto summary = delivery::run_zip_export(job);
  EXPECT_EQ(summary.status, "success");
  EXPECT_EQ(summary.success_count, 70000);
  const auto r =
      platform::run_process({"python3", "-c",
                             "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); n=z.namelist(); "
                             "print(len(n), z.read(n[-1]).decode(), z.testzip())",
                             job.output_path});
  EXPECT_EQ(r.out, "70000 69999 None\n") << r.err;
  EXPECT_EQ(platform::run_process({"unzip", "-tqq", job.output_path}).exit_code, 0);
}

// An output that cannot be created fails at the start as "creating zip {}", although libzip
// itself would create the file only at the end; nothing is left behind and an earlier
// file stays. No command fixture: the mount namespace must be entered before any thread
// starts.
TEST(ZipExportOutput, OneThatCannotBeCreatedFailsAtTheStart) {
  std::string why;
  if (!enter_private_mount_namespace(&why)) GTEST_SKIP() << why;
  TempDir tmp;
  const auto ro = tmp / "ro";
  mount_tmpfs(ro);
  write_bytes(ro / "old.zip", "earlier archive");
  run_or_throw({"mount", "-o", "remount,ro", ro.string()});
  fs::create_directories(tmp / "folder.zip");
  const auto photo = tmp / "a.bin";
  write_bytes(photo, noise(1000, 1));
  struct Case {
    fs::path output;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {ro / "new.zip", "Read-only file system"},
      {ro / "old.zip", "Read-only file system"},
      {tmp / "folder.zip", "Is a directory"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.output);
    delivery::ZipExportJob job;
    job.file_paths = {photo.string()};
    job.output_path = k.output.string();
    try {
      delivery::run_zip_export(job);
      ADD_FAILURE() << "the export ran";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "creating zip " + k.output.string());
      EXPECT_THAT(full_message(e), HasSubstr(k.cause));
    }
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(ro)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"old.zip"});
  {
    std::ifstream in(ro / "old.zip", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier archive");
  }
  EXPECT_TRUE(fs::is_empty(tmp / "folder.zip"));
  unmount(ro);
}

// No command fixture: the mount namespace must be entered before any thread starts.
TEST(ZipExportOnFullDisk, FailsToFinishAndLeavesTheEarlierFile) {
  std::string why;
  if (!enter_private_mount_namespace(&why)) GTEST_SKIP() << why;
  TempDir tmp;
  const auto disk = tmp / "disk";
  mount_tmpfs(disk);
  const auto out = disk / "out.zip";
  write_bytes(out, "earlier archive");
  delivery::ZipExportJob job;
  job.output_path = out.string();
  for (int i = 0; i < 3; ++i) {
    const auto p = tmp / ("big" + std::to_string(i) + ".bin");
    write_bytes(p, noise(2 * 1024 * 1024, static_cast<unsigned>(i)));
    job.file_paths.push_back(p.string());
  }
  try {
    delivery::run_zip_export(job);
    ADD_FAILURE() << "6 MB of noise fit on a 4 MB disk";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "finalizing zip archive");
  }
  {
    std::ifstream in(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier archive");
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(disk)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"out.zip"});
  unmount(disk);
}

// The card that holds the photos is pulled while the export reads them: the photos it
// could not read fail as any unreadable source does, the archive holds every other photo
// whole, and the export finds all the unread photos at once instead of writing the archive
// again for each of them.
TEST(ZipExportPulledCard, UnreadPhotosFailAndTheArchiveHoldsTheRest) {
  constexpr int kPhotos = 16;
  constexpr std::size_t kBytes = 512 * 1024;
  TempDir photos;
  std::vector<std::string> names;
  for (int i = 0; i < kPhotos; ++i) {
    names.push_back(fmt::format("IMG_{:04d}.jpg", i));
    write_bytes(photos / names.back(), noise(kBytes, static_cast<unsigned>(200 + i)));
  }
  PulledCard card(photos.path());
  if (!card.ok()) GTEST_SKIP() << card.why_not();
  // About eight photos a second; where no cgroup takes the limit, the pace of compression
  // has to do.
  card.throttle(4 << 20);

  TempDir out;
  delivery::ZipExportJob job;
  job.output_path = (out / "photos.zip").string();
  for (const auto& name : names) job.file_paths.push_back((card.path() / name).string());
  // Every archive write starts a new temporary file "photos.zip.XXXXXX" beside the output.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(watch, out.path().c_str(), IN_CREATE), 0) << std::strerror(errno);

  delivery::ZipExportSummary summary;
  std::string error;
  std::thread exporter([&] {
    try {
      summary = delivery::run_zip_export(job);
    } catch (const std::exception& e) {
      error = full_message(e);
    }
  });
  // Pull the card once a quarter of the photos are in the archive being written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool written = false; !written && std::chrono::steady_clock::now() < deadline;) {
    std::error_code ec;
    for (fs::directory_iterator it(out.path(), ec), end; !ec && it != end; it.increment(ec)) {
      written |= it->path().filename().string().rfind("photos.zip.", 0) == 0 &&
                 it->file_size(ec) >= kPhotos / 4 * kBytes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  card.pull();
  exporter.join();
  ASSERT_EQ(error, "");

  int creates = 0;
  alignas(inotify_event) char events[64 * 1024];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (char* p = events; p < events + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      creates += e->len > 0 && std::string(e->name).rfind("photos.zip.", 0) == 0;
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  // One for the check that the folder takes a new file, then the write that met the pulled
  // card and the one without its unread photos.
  EXPECT_LE(creates, 3);

  std::vector<std::string> pairs, kept;
  for (int i = 0; i < kPhotos; ++i) {
    const auto& o = summary.outcomes.at(i);
    SCOPED_TRACE(o.source_path);
    if (o.ok) {
      kept.push_back(names[i]);
      pairs.push_back(names[i]);
      pairs.push_back((photos / names[i]).string());
      EXPECT_EQ(o.bytes, kBytes);
    } else {
      const std::string why = o.error.value_or("");
      EXPECT_THAT(why, ::testing::StartsWith("reading source: "));
      EXPECT_THAT(why, ::testing::EndsWith("Input/output error (os error 5)"));
    }
  }
  EXPECT_GE(summary.success_count, kPhotos / 4);
  EXPECT_GT(summary.failure_count, 0);
  EXPECT_EQ(summary.status, "partial");
  const auto archive = inspect(job.output_path, pairs);
  EXPECT_TRUE(archive["bad"].is_null()) << archive;
  EXPECT_EQ(archive["differ"], ipc::Json::array()) << archive;
  std::vector<std::string> entries;
  for (const auto& e : archive["entries"]) entries.push_back(e["name"]);
  EXPECT_EQ(entries, kept);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"photos.zip"});
}

}  // namespace
}  // namespace tessary::testing
