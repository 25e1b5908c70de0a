// Photo kinds, capture times read from files written by the real ExifTool, sidecar paths
// and folder listings, on real files in temporary folders.
#include "catalog/photo_kind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "support/exiftool_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/temp_dir.h"

namespace tessary::catalog {
namespace {

namespace fs = std::filesystem;
using testing::exiftool_write;
using testing::TempDir;
using testing::write_test_image;

// Unix seconds for 2024-06-01 14:30:00 read as UTC: 1717200000 for midnight plus 52200 for 14:30.
// Every expected capture time below is built from this value.
constexpr int64_t k20240601_143000 = 1717252200;

// Writes in text mode. It is used for stub sidecars and for content that is not an image.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// Sets TZ for the scope; capture times must not depend on it.
class TimeZone {
 public:
  // tzset makes the C library reread TZ at once, so time conversions done inside the scope use the
  // new zone.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back the saved zone, or unsets TZ when there was none before, then calls tzset so later
  // tests see the original zone.
  ~TimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset at construction, so the destructor removes TZ instead of setting it to
  // some value.
  std::optional<std::string> saved_;
};

// Only the text after the last dot is compared, case-insensitively. "a.jpg.txt" gives "txt", and
// "/Volumes/Card.1/IMG" gives "1/IMG", which is no known extension. A name with no dot is compared
// whole, so "jpg" alone is an Image, while a trailing dot leaves an empty extension and is
// Unsupported.
TEST(PhotoKindOf, ClassifiesByTheTextAfterTheLastDot) {
  struct Case {
    const char* text;
    PhotoKind kind;
  };
  const Case cases[] = {
      {"IMG_1.JPG", PhotoKind::Image},
      {"a/b/c.Jpeg", PhotoKind::Image},
      {"x.HEIF", PhotoKind::Image},
      {"/p/a.jpe", PhotoKind::Image},
      {"a.jfif", PhotoKind::Image},
      {"a.tif", PhotoKind::Image},
      {"a.TIFF", PhotoKind::Image},
      {"a.png", PhotoKind::Image},
      {"a.heic", PhotoKind::Image},
      {"a.webp", PhotoKind::Image},
      {"DSC_0001.NEF", PhotoKind::Raw},
      {"x.cr3", PhotoKind::Raw},
      {"shot.3FR", PhotoKind::Raw},
      {"a.cr2", PhotoKind::Raw},
      {"a.nrw", PhotoKind::Raw},
      {"a.arw", PhotoKind::Raw},
      {"a.sr2", PhotoKind::Raw},
      {"a.raf", PhotoKind::Raw},
      {"a.orf", PhotoKind::Raw},
      {"a.rw2", PhotoKind::Raw},
      {"a.DNG", PhotoKind::Raw},
      {"a.pef", PhotoKind::Raw},
      {"a.srw", PhotoKind::Raw},
      {"a.x3f", PhotoKind::Raw},
      {"a.iiq", PhotoKind::Raw},
      {"clip.mov", PhotoKind::Unsupported},
      {"photo.jpeg2", PhotoKind::Unsupported},
      {"archive.jp", PhotoKind::Unsupported},
      {"noextension", PhotoKind::Unsupported},
      {"jpg", PhotoKind::Image},  // a bare extension is compared whole
      {"dng", PhotoKind::Raw},
      {"/Volumes/Card.1/IMG", PhotoKind::Unsupported},  // "1/img"
      {".jpg", PhotoKind::Image},
      {"a.jpg.txt", PhotoKind::Unsupported},
      {"a.", PhotoKind::Unsupported},
      {"", PhotoKind::Unsupported},
      {"A.J\xC3\x89G", PhotoKind::Unsupported},  // only ASCII letters are lower-cased
  };
  for (const auto& c : cases) {
    EXPECT_EQ(photo_kind_of(c.text), c.kind) << '"' << c.text << '"';
  }
  // The underlying values are pinned to 0, 1 and 2, so reordering the enumerators makes this test
  // fail.
  EXPECT_EQ(static_cast<int>(PhotoKind::Image), 0);
  EXPECT_EQ(static_cast<int>(PhotoKind::Raw), 1);
  EXPECT_EQ(static_cast<int>(PhotoKind::Unsupported), 2);
}

// Only the fixed-width form "YYYY:MM:DD HH:MM:SS" is accepted, checked against the real calendar:
// 2024-02-29 exists, 2023-02-29 and April 31 do not. Second 60 is clamped to 59 and 61 is refused.
// The text is read as UTC, so 1969-12-31 23:59:59 gives -1. Blank fields, other separators,
// one-digit fields, a trailing zone and a shifted or shortened string all give nullopt.
TEST(ParseExifDatetime, AcceptsExactlyTheExifPattern) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  };
  const Case cases[] = {
      {"2024:06:01 14:30:00", k20240601_143000},
      {"2024:06:01 14:30:60", k20240601_143000 + 59},
      {"2024:06:01 14:30:59", k20240601_143000 + 59},
      {"1970:01:01 00:00:00", 0},
      {"1969:12:31 23:59:59", -1},
      {"2024:02:29 00:00:00", 1709164800},
      {"2023:02:29 00:00:00", std::nullopt},
      {"2024:04:31 00:00:00", std::nullopt},
      {"2024:13:01 00:00:00", std::nullopt},
      {"2024:00:01 00:00:00", std::nullopt},
      {"2024:06:00 00:00:00", std::nullopt},
      {"2024:06:01 24:00:00", std::nullopt},
      {"2024:06:01 14:60:00", std::nullopt},
      {"2024:06:01 14:30:61", std::nullopt},
      {"    :  :     :  :  ", std::nullopt},
      {"2024-06-01 14:30:00", std::nullopt},
      {"2024:06:01 14:30:00Z", std::nullopt},
      {"2024:06:01 14:30", std::nullopt},
      {"2024:6:01 14:30:00", std::nullopt},
      {" 2024:06:01 14:30:0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_exif_datetime(c.text), c.seconds) << c.text;
}

TEST(ReadCaptureTime, ReadsDateTimeOriginalFromEveryContainerInAnyTimeZone) {
  TempDir dir;
  std::vector<fs::path> files;
  std::vector<testing::ExifToolEdit> edits;
  // All five containers get the same tag, and exiftool_write_each writes every edit in a single
  // batch.
  for (const char* name : {"a.jpg", "a.png", "a.webp", "a.tif", "a.heic"}) {
    files.push_back(dir / name);
    write_test_image(files.back());
    edits.push_back({files.back(), {"-DateTimeOriginal=2024:06:01 14:30:00"}});
  }
  testing::exiftool_write_each(edits);
  // A TIFF-structured raw file: TIFF content under a raw name.
  files.push_back(dir / "DSC_0001.NEF");
  fs::rename(dir / "a.tif", files.back());
  // Index 3 is the a.tif entry, whose path no longer exists after the rename; the NEF path pushed
  // just before takes its place in the checks.
  files.erase(files.begin() + 3);

  // The same seconds must come back under three zones on both sides of UTC, so the EXIF wall-clock
  // time is never converted through the local zone.
  for (const char* tz : {"UTC", "Asia/Tokyo", "America/Los_Angeles"}) {
    TimeZone zone(tz);
    for (const auto& f : files) {
      EXPECT_EQ(read_capture_time(f), k20240601_143000) << f.filename() << " under TZ=" << tz;
    }
  }
}

// Only EXIF DateTimeOriginal is read. ModifyDate, CreateDate and the XMP copy of the same tag all
// give nullopt, as do values that do not parse.
TEST(ReadCaptureTime, OnlyAValidExifDateTimeOriginalCounts) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> exiftool_args;  // written with -n, as given
    std::optional<int64_t> seconds;
  };
  const Case cases[] = {
      {"leap_second.jpg", {"-DateTimeOriginal=2024:06:01 14:30:60"}, k20240601_143000 + 59},
      {"blank.jpg", {"-DateTimeOriginal=    :  :     :  :  "}, std::nullopt},
      {"dashes.jpg", {"-DateTimeOriginal=2024-06-01 14:30:00"}, std::nullopt},
      {"datetime_only.jpg", {"-ModifyDate=2024:06:01 14:30:00"}, std::nullopt},
      {"digitized_only.png", {"-CreateDate=2024:06:01 14:30:00"}, std::nullopt},
      {"xmp_only.png", {"-XMP-exif:DateTimeOriginal=2024:06:01 14:30:00"}, std::nullopt},
      {"no_metadata.webp", {}, std::nullopt},
  };
  std::vector<testing::ExifToolEdit> edits;
  for (const auto& c : cases) {
    write_test_image(dir / c.name);
    // A case with no arguments gets its image but no ExifTool edit, so the file has no metadata at
    // all.
    if (c.exiftool_args.empty()) continue;
    std::vector<std::string> args{"-n"};
    args.insert(args.end(), c.exiftool_args.begin(), c.exiftool_args.end());
    edits.push_back({dir / c.name, args});
  }
  testing::exiftool_write_each(edits);
  for (const auto& c : cases) EXPECT_EQ(read_capture_time(dir / c.name), c.seconds) << c.name;
}

TEST(ReadCaptureTime, UnreadableOrForeignFilesGiveNone) {
  TempDir dir;
  auto good = dir / "good.jpg";
  write_test_image(good);
  exiftool_write(good, {"-DateTimeOriginal=2024:06:01 14:30:00"});
  ASSERT_EQ(read_capture_time(good), k20240601_143000);

  // The good file's bytes feed the 30-byte truncated copy. The CR3 header below is written with an
  // explicit length of 24 because the literal contains NUL bytes, where a plain literal would stop
  // at the first one.
  std::ifstream in(good, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(dir / "truncated.jpg", std::ios::binary) << bytes.substr(0, 30);
  write_text(dir / "text.jpg", "not an image at all");
  // An ISO media file of another brand (a Canon CR3 starts this way).
  std::ofstream(dir / "x.cr3", std::ios::binary) << std::string(
      "\0\0\0\x18"
      "ftypcrx \0\0\0\x01"
      "crx isom",
      24);
  fs::create_directory(dir / "folder.jpg");
  // Opening a FIFO for reading waits for a writer, so this test only finishes if read_capture_time
  // does not block on pipe.jpg.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);

  for (const char* name :
       {"truncated.jpg", "text.jpg", "x.cr3", "folder.jpg", "pipe.jpg", "missing.jpg"}) {
    // Each case, including a folder, a pipe and a missing path, must give nullopt instead of
    // throwing.
    EXPECT_EQ(read_capture_time(dir / name), std::nullopt) << name;
  }
}

// Sidecars are looked up only for raw photos. The stem form "IMG_1.xmp" wins over "IMG_1.CR2.xmp",
// and when neither exists the photo path itself comes back. A folder under a sidecar name is
// passed over, and a jpeg keeps its own path even though a.xmp sits beside it.
TEST(XmpSidecarPath, LooksBesideRawFilesOnly) {
  TempDir dir;
  auto p = [&](const char* name) { return (dir / name).string(); };
  fs::create_directory(dir / "both");
  fs::create_directory(dir / "long");
  fs::create_directory(dir / "none");
  fs::create_directory(dir / "jpeg");
  fs::create_directory(dir / "dir");
  write_text(dir / "both/IMG_1.xmp", "x");
  write_text(dir / "both/IMG_1.CR2.xmp", "x");
  write_text(dir / "long/IMG_1.CR2.xmp", "x");
  write_text(dir / "jpeg/a.xmp", "x");
  fs::create_directory(dir / "dir/IMG_1.xmp");  // a folder is no sidecar
  write_text(dir / "dir/IMG_1.CR2.xmp", "x");
  // none/linked.xmp is a link to a regular file, so none/linked.NEF finds a stem sidecar through
  // it.
  fs::create_symlink(dir / "long/IMG_1.CR2.xmp", dir / "none/linked.xmp");

  struct Case {
    std::string photo, expected;
  };
  const Case cases[] = {
      {p("both/IMG_1.CR2"), p("both/IMG_1.xmp")},
      {p("long/IMG_1.CR2"), p("long/IMG_1.CR2.xmp")},
      {p("none/IMG_1.CR2"), p("none/IMG_1.CR2")},
      {p("none/linked.NEF"), p("none/linked.xmp")},  // a link to a file counts
      {p("jpeg/a.jpg"), p("jpeg/a.jpg")},
      {p("dir/IMG_1.CR2"), p("dir/IMG_1.CR2.xmp")},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xmp_sidecar_path(c.photo), c.expected) << c.photo;
}

TEST(ListPhotoFiles, ListsPhotosOfTheFolderOrTheTree) {
  TempDir dir;
  write_test_image(dir / "a.jpg");
  exiftool_write(dir / "a.jpg", {"-DateTimeOriginal=2024:06:01 14:30:00"});
  write_text(dir / "b.txt", "text");
  write_test_image(dir / ".jpg");  // hidden, no extension, still a photo
  fs::create_directory(dir / "sub");
  write_test_image(dir / "sub/c.tif");
  // TIFF content renamed to .NEF. No tag was written, so its capture time is empty.
  fs::rename(dir / "sub/c.tif", dir / "sub/C.NEF");
  fs::create_symlink(dir / "a.jpg", dir / "link.jpg");         // links are not listed
  fs::create_directory_symlink(dir / "sub", dir / "linkdir");  // nor followed

  // Names are sorted so the checks do not depend on the order in which the folder is read.
  auto names = [](const std::vector<PhotoFileEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.file_name);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Without recursion only the top level is seen. The text file and the link are skipped, and
  // ".jpg" counts as a photo.
  EXPECT_EQ(names(list_photo_files(dir.path(), false)),
            (std::vector<std::string>{".jpg", "a.jpg"}));
  auto all = list_photo_files(dir.path(), true);
  // Recursion finds sub/C.NEF once; linkdir is not followed, so it does not show up twice.
  EXPECT_EQ(names(all), (std::vector<std::string>{".jpg", "C.NEF", "a.jpg"}));

  for (const auto& e : all) {
    struct stat st {};
    ASSERT_EQ(::stat(e.file_path.c_str(), &st), 0) << e.file_path;
    EXPECT_EQ(e.file_size, static_cast<uint64_t>(st.st_size));
    EXPECT_EQ(e.modified_at, static_cast<uint64_t>(st.st_mtim.tv_sec));
    if (e.file_name == "a.jpg") {
      EXPECT_EQ(e.file_path, (dir / "a.jpg").string());
      EXPECT_EQ(e.capture_at, k20240601_143000);
      // Keys must come out in this exact order, since the two dumps are compared as strings. An
      // Image is written as kind "direct", and the extension is lower-cased without its dot.
      EXPECT_EQ(to_json(e).dump(), nlohmann::ordered_json({{"file_path", e.file_path},
                                                           {"file_name", "a.jpg"},
                                                           {"file_size", e.file_size},
                                                           {"modified_at", *e.modified_at},
                                                           {"capture_at", k20240601_143000},
                                                           {"kind", "direct"},
                                                           {"extension", "jpg"}})
                                       .dump());
    } else if (e.file_name == "C.NEF") {
      EXPECT_EQ(e.kind, PhotoKind::Raw);
      EXPECT_EQ(e.extension, "nef");
      EXPECT_EQ(e.capture_at, std::nullopt);
      EXPECT_EQ(to_json(e)["kind"], "raw");
      EXPECT_TRUE(to_json(e)["capture_at"].is_null());
    } else {
      EXPECT_EQ(e.extension, "");
      EXPECT_EQ(e.kind, PhotoKind::Image);
    }
  }

  // A folder given through a link is followed; a photo given as the folder is listed alone.
  fs::create_directory_symlink(dir.path(), dir / "sub/up");
  // A link given as the root is followed, while the links met inside the walk are still not.
  EXPECT_EQ(names(list_photo_files(dir / "sub/up", false)),
            (std::vector<std::string>{".jpg", "a.jpg"}));
  // A photo given as the root is listed alone, while a missing path or a file that is not a photo
  // gives an empty list.
  EXPECT_EQ(names(list_photo_files(dir / "a.jpg", true)), std::vector<std::string>{"a.jpg"});
  EXPECT_TRUE(list_photo_files(dir / "missing", true).empty());
  EXPECT_TRUE(list_photo_files(dir / "b.txt", true).empty());
}

TEST(ListPhotoFiles, FileTimesBefore1970GiveNoModifiedAt) {
  TempDir dir;
  write_test_image(dir / "old.png");
  // Sets both access and modification time to one day before the epoch, -86400 seconds.
  // modified_at holds unsigned values, so a negative mtime comes back as none and as null in JSON.
  timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old.png").c_str(), times, 0), 0);
  auto entries = list_photo_files(dir.path(), false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].modified_at, std::nullopt);
  EXPECT_TRUE(to_json(entries[0])["modified_at"].is_null());
}

}  // namespace
}  // namespace tessary::catalog
