// Setting and shifting capture dates with ExifTool's date arithmetic, read back with exiv2.
#include <stdlib.h>
#include <time.h>

#include <ctime>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "catalog/content_hash.h"
#include "catalog/photo_kind.h"
#include "metadata/metadata_fixture.h"

namespace tessary::testing {
namespace {

using MetadataDates = MetadataCommands;

// The ExifTool residents are shared by the whole test process and keep the environment
// they started with: each zone runs in a test process of its own, started with TZ set.
constexpr const char* kZoneVariable = "TESSARY_TEST_ZONE";
// Must equal this test's full gtest name, so the child process runs only this test.
constexpr const char* kZoneTest = "MetadataDates.ExifToolDoesTheArithmeticInEveryZone";

// The zone's offset now, as ExifTool prints it ("-05:00").
std::string local_offset() {
  // strftime's %z gives a sign and four digits, which get a colon: "-0500" becomes "-05:00". Any
  // other length is returned unchanged.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[8] = {};
  std::strftime(text, sizeof text, "%z", &local);
  std::string z(text);
  return z.size() == 5 ? z.substr(0, 3) + ":" + z.substr(3) : z;
}

// The three dates AllDates covers, as exiv2 reads them.
std::vector<std::string> exif_dates(const std::string& jpg) {
  // The test expects all three to hold the same value after each adjustment.
  return {exiv2_value(jpg, "Exif.Photo.DateTimeOriginal"),
          exiv2_value(jpg, "Exif.Photo.DateTimeDigitized"),
          exiv2_value(jpg, "Exif.Image.DateTime")};
}

// Request body for metadata_adjust_datetime. The fields are passed through unchecked, so tests can
// send bad modes and values.
Json adjust(const std::vector<std::string>& paths, const std::string& mode,
            const std::string& direction, const std::string& value) {
  return {{"filePaths", paths}, {"mode", mode}, {"direction", direction}, {"value", value}};
}

TEST_F(MetadataDates, ExifToolDoesTheArithmeticInEveryZone) {
  struct Case {
    const char* start;
    const char* mode;
    const char* direction;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      // The night clocks moved forward in New York: EXIF times carry no zone.
      {"2024:03:10 01:30:00", "shift", "add", "1:00", "2024:03:10 02:30:00"},
      {"2024:11:03 01:30:00", "shift", "add", "1:00", "2024:11:03 02:30:00"},
      {"2024:03:10 01:30:00", "shift", "subtract", "1:00", "2024:03:10 00:30:00"},
      {"2024:01:01 00:10:00", "shift", "subtract", "0:20", "2023:12:31 23:50:00"},
      // Only "subtract" subtracts.
      {"2024:03:10 01:30:00", "shift", "forward", "1:00", "2024:03:10 02:30:00"},
      {"2024:03:10 01:30:00", "shift", "", "1:00", "2024:03:10 02:30:00"},
      {"2024:03:10 01:30:00", "shift", "Subtract", "1:00", "2024:03:10 02:30:00"},
      // ExifTool's month ends: the day is kept and overflows into the next month.
      {"2024:01:31 10:00:00", "shift", "add", "0:1:0 0", "2024:03:02 10:00:00"},
      {"2024:02:29 10:00:00", "shift", "subtract", "1:0:0 0", "2023:03:01 10:00:00"},
      // "set" assigns, whatever the direction says.
      {"2024:01:31 10:00:00", "set", "subtract", "2025:06:07 08:09:10", "2025:06:07 08:09:10"},
  };
  // Without the variable this process is the parent. It re-runs itself once per zone, setting TZ
  // and the variable, and passes only if each child exits 0 and reports one passed test. The child
  // finds the variable and runs the cases.
  const char* zone = ::getenv(kZoneVariable);
  if (zone == nullptr) {
    // This gives the test binary's own path. /proc/self/exe is Linux-specific.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (const char* z : {"UTC", "America/New_York"}) {
      auto r = platform::run_process({self, std::string("--gtest_filter=") + kZoneTest},
                                     {.env = {{"TZ", z}, {kZoneVariable, z}}}, {},
                                     std::chrono::minutes(5));
      EXPECT_EQ(r.exit_code, 0) << z << "\n" << r.out << r.err;
      EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << z << "\n" << r.out;
    }
    return;
  }
  // ExifTool runs in the zone: it gives a file's time with the zone's offset.
  const std::string offset = local_offset();
  // Outside UTC the offset must differ from +00:00, which shows that TZ reached this process.
  if (std::string_view(zone) != "UTC") {
    EXPECT_NE(offset, "+00:00") << zone;
  }
  // ExifTool reporting the file time with the same offset shows it runs in the zone as well.
  auto probe = photo(photos_ / "probe.jpg");
  auto read =
      ok("metadata_read_for_photos", {{"filePaths", {probe}}, {"tags", {"System:FileModifyDate"}}});
  EXPECT_TRUE(read[0]["tags"]["System:FileModifyDate"].get<std::string>().ends_with(offset))
      << read << " " << offset;
  // A counter gives each case its own file: 0.jpg, 1.jpg, and so on.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {} {} {} {}", zone, c.start, c.mode, c.direction, c.value));
    auto jpg = photo(photos_ / fmt::format("{}.jpg", n++), {std::string("-AllDates=") + c.start});
    auto results = ok("metadata_adjust_datetime", adjust({jpg}, c.mode, c.direction, c.value));
    // One result per path. On success the error field is null.
    EXPECT_EQ(results, Json::parse(R"([{"file_path":")" + jpg + R"(","ok":true,"error":null}])"));
    EXPECT_EQ(exif_dates(jpg), std::vector<std::string>(3, c.expected));
  }
}

// a, mov and b are sent in that order, so results[0] and results[2] are the JPEGs. Each fails on
// its own with ExifTool's message, and the movie fails on its extension.
TEST_F(MetadataDates, RefusedValuesFailThatPhotoOnly) {
  auto a = photo(photos_ / "a.jpg", {"-AllDates=2024:01:01 10:00:00"});
  auto b = photo(photos_ / "b.jpg", {"-AllDates=2024:01:01 10:00:00"});
  const std::string mov = (photos_ / "clip.mov").string();
  std::ofstream(mov) << "movie";
  auto results = ok("metadata_adjust_datetime", adjust({a, mov, b}, "shift", "add", "garbage"));
  ASSERT_EQ(results.size(), 3u);
  for (int i : {0, 2}) {
    EXPECT_EQ(results[i]["ok"], false);
    auto message = results[i]["error"].get<std::string>();
    EXPECT_TRUE(message.starts_with("Warning: Invalid shift string (garbage)")) << message;
    EXPECT_TRUE(message.ends_with("Nothing to do.")) << message;
  }
  EXPECT_EQ(results[1],
            Json::parse(R"({"file_path":")" + mov +
                        R"(","ok":false,"error":"unsupported extension: )" + mov + R"("})"));
  // A date that cannot be parsed fails "set". Photo a still holds its original dates afterwards.
  auto set = ok("metadata_adjust_datetime", adjust({a}, "set", "", "not a date"));
  EXPECT_EQ(set[0]["ok"], false);
  EXPECT_NE(set[0]["error"].get<std::string>().find("Invalid date/time"), std::string::npos) << set;
  EXPECT_EQ(exif_dates(a), std::vector<std::string>(3, "2024:01:01 10:00:00"));
}

// The mode must match "shift" or "set" exactly and in lowercase. Even with an empty path list the
// command fails, so the mode is checked before any photo, and the file's bytes stay unchanged.
TEST_F(MetadataDates, UnknownModesFailTheCommandBeforeAnyPhoto) {
  auto jpg = photo(photos_ / "a.jpg", {"-AllDates=2024:01:01 10:00:00"});
  const auto before = read_bytes(jpg);
  for (const char* mode : {"Set", "SHIFT", " shift", "", "add"}) {
    EXPECT_EQ(error("metadata_adjust_datetime", adjust({}, mode, "add", "1:00")),
              std::string("invalid mode: ") + mode);
    EXPECT_EQ(error("metadata_adjust_datetime", adjust({jpg}, mode, "add", "1:00")),
              std::string("invalid mode: ") + mode);
  }
  EXPECT_EQ(read_bytes(jpg), before);
  // A valid mode with no paths succeeds with an empty array.
  EXPECT_EQ(ok("metadata_adjust_datetime", adjust({}, "shift", "add", "1:00")), Json::array());
}

TEST_F(MetadataDates, RawPhotosShiftInTheirSidecarOnly) {
  const fs::path raw = photos_ / "IMG_1.CR3";
  // A JPEG with dates, copied under a raw name. The raw's bytes must never change.
  fs::copy_file(photo(photos_ / "src.jpg", {"-AllDates=2024:05:06 07:08:09"}), raw);
  fs::remove(photos_ / "src.jpg");
  const fs::path sidecar = photos_ / "IMG_1.xmp";
  const auto raw_bytes = read_bytes(raw);

  // No sidecar yet: it is made from the raw, then shifted.
  auto results = ok("metadata_adjust_datetime", adjust({raw.string()}, "shift", "add", "1:30"));
  EXPECT_EQ(results[0]["ok"], true) << results;
  EXPECT_EQ(exiv2_value(sidecar, "Xmp.exif.DateTimeOriginal"), "2024-05-06T08:38:09");
  EXPECT_EQ(exiv2_value(sidecar, "Xmp.xmp.CreateDate"), "2024-05-06T08:38:09");
  EXPECT_EQ(read_bytes(raw), raw_bytes);

  // With a sidecar: its own dates move, by exactly the amount.
  exiftool_write(sidecar, {"-XMP-exif:DateTimeOriginal=2023:12:31 23:00:00",
                           "-XMP-xmp:CreateDate=2023:12:31 22:00:00"});
  // "0:0:1 1:00" is one day and one hour. 23:00 on Dec 31 minus 25 hours is 22:00 on Dec 30, and
  // the other tag moves the same way.
  results =
      ok("metadata_adjust_datetime", adjust({raw.string()}, "shift", "subtract", "0:0:1 1:00"));
  EXPECT_EQ(results[0]["ok"], true) << results;
  EXPECT_EQ(exiv2_value(sidecar, "Xmp.exif.DateTimeOriginal"), "2023-12-30T22:00:00");
  EXPECT_EQ(exiv2_value(sidecar, "Xmp.xmp.CreateDate"), "2023-12-30T21:00:00");
  EXPECT_EQ(read_bytes(raw), raw_bytes);
  // Only the raw and its sidecar remain: src.jpg was removed and no other file was left behind.
  EXPECT_EQ(listing(photos_.path()), (std::set<std::string>{raw.string(), sidecar.string()}));
}

// After a shift or a set, the catalog asset's capture time and content hash and the photo_index
// row all reflect the rewritten file.
TEST_F(MetadataDates, TheCatalogAndIndexFollowTheShift) {
  const fs::path root = photos_ / "shoot";
  write_tree(root, {{"a.jpg", 30, "2024:03:10 01:30:00"}});
  ingest_ok(root);
  const std::string jpg = (root / "a.jpg").string();
  const int64_t a = asset_id(jpg);
  const auto start = catalog::parse_exif_datetime("2024:03:10 01:30:00");
  ASSERT_EQ(asset_row(a).capture_at, start);
  ASSERT_TRUE(call("index_one", {{"filePath", jpg}}).ok);

  ok("metadata_adjust_datetime", adjust({jpg}, "shift", "add", "1:00"));
  // A one-hour shift moves the stored time by exactly 3600 seconds.
  EXPECT_EQ(asset_row(a).capture_at, *start + 3600);
  // Writing the dates changes the file, so the stored hash must be the file's current SHA-256.
  EXPECT_EQ(asset_row(a).content_hash, catalog::hash_file_sha256(jpg));
  EXPECT_EQ(index_row(jpg)->capture_at, *start + 3600);

  ok("metadata_adjust_datetime", adjust({jpg}, "set", "", "2020:02:02 02:02:02"));
  EXPECT_EQ(asset_row(a).capture_at, catalog::parse_exif_datetime("2020:02:02 02:02:02"));
  EXPECT_EQ(index_row(jpg)->capture_at, catalog::parse_exif_datetime("2020:02:02 02:02:02"));
}

}  // namespace
}  // namespace tessary::testing
