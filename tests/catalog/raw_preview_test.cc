#include "catalog/raw_preview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/fixtures.h"
#include "catalog/image_pipeline.h"
#include "core/error.h"
#include "platform/temp_dir.h"
#include "support/temp_dir.h"

namespace tessary::catalog {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tessary::testing::TempDir;
namespace fx = tessary::testing;

// What a camera RAW looks like to ExifTool: JPEG content (600×400) carrying an EXIF
// thumbnail and Orientation 6, renamed to .CR2 after ExifTool wrote it (ExifTool will
// not write a JPEG that is named .CR2). The content is not a RAW LibRaw knows, so the
// converter decodes it as an ordinary image, the way `sips` would.
struct RawFixture {
  enum class Thumb { kNoisy160, kTiny };
  static std::filesystem::path make(const TempDir& dir, const std::string& name, Thumb thumb,
                                    bool truncate_main) {
    auto main = fx::write_image(fx::gradient(600, 400), dir / (name + ".jpg"));
    auto thumb_path = dir / (name + "-thumb.jpg");
    if (thumb == Thumb::kNoisy160) {
      fx::write_image(fx::noise(160, 120), thumb_path);
    } else {
      fx::write_image(fx::gradient(8, 6), thumb_path);
    }
    fx::exiftool_write(main, {"-ThumbnailImage<=" + thumb_path.string(), "-Orientation#=6"});
    auto raw = dir / (name + ".CR2");
    std::filesystem::rename(main, raw);
    if (truncate_main) {
      // Cut just after the main image's scan header: almost no picture data is left,
      // while the thumbnail in the EXIF block before it survives.
      std::string bytes = fx::read_bytes(raw);
      const size_t scan = bytes.rfind("\xFF\xDA");
      if (scan == std::string::npos) throw std::runtime_error("no scan in " + raw.string());
      fx::write_bytes(raw, bytes.substr(0, scan + 64));
    }
    return raw;
  }
};

size_t scratch_files() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(platform::private_temp_dir())) {
    if (e.path().filename().string().starts_with("mvn-sips-")) ++n;
  }
  return n;
}

TEST(RawRoad, EmbeddedPreviewOrConverterOrSmallFallback) {
  TempDir dir;
  const std::string exiftool = fx::exiftool_program().string();
  auto good = RawFixture::make(dir, "good", RawFixture::Thumb::kNoisy160, false);
  auto damaged = RawFixture::make(dir, "damaged", RawFixture::Thumb::kNoisy160, true);
  struct Case {
    std::filesystem::path raw;
    uint32_t dim;
    std::pair<uint32_t, uint32_t> source;  // reported, upright
    int out_w, out_h;
    const char* why;
  } cases[] = {
      // The 160×120 embedded JPEG is large enough; ExifTool's orientation 6 turns it.
      {good, 100, {120, 160}, 75, 100, "embedded preview"},
      // Too small for 2048: the converter makes the picture, taken as upright.
      {good, 2048, {400, 600}, 400, 600, "converter"},
      // The converter fails on the damaged file: the small embedded JPEG, turned by ExifTool.
      {damaged, 2048, {120, 160}, 120, 160, "small fallback"},
  };
  for (const auto& c : cases) {
    auto out = dir / "out.jpg";
    auto size = make_jpeg_derivative(c.raw, out, exiftool, c.dim, 80);
    EXPECT_EQ(size, c.source) << c.why;
    auto got = fx::image_size(out);
    EXPECT_EQ(got.width, c.out_w) << c.why;
    EXPECT_EQ(got.height, c.out_h) << c.why;
  }
  EXPECT_EQ(scratch_files(), 0u);
}

TEST(RawRoad, NothingUsableReportsTheConverterFailure) {
  TempDir dir;
  const std::string exiftool = fx::exiftool_program().string();
  // An embedded JPEG of 1024 bytes or fewer does not count.
  auto raw = RawFixture::make(dir, "tiny", RawFixture::Thumb::kTiny, true);
  try {
    load_raw_photo(raw, exiftool, 512);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.message(), StartsWith("no embedded preview in " + raw.string() +
                                        " and sips fallback failed: sips failed on " +
                                        raw.string() + ": "));
  }
  // ExifTool that cannot start leaves the converter, which reads the good file.
  auto good = RawFixture::make(dir, "good", RawFixture::Thumb::kNoisy160, false);
  LoadedPhoto loaded = load_raw_photo(good, (dir / "no-exiftool").string(), 512);
  EXPECT_EQ(loaded.orientation, 1u);
  EXPECT_EQ(oriented_size(loaded), std::make_pair(341u, 512u));  // scaled to 512, upright
  EXPECT_EQ(scratch_files(), 0u);
}

TEST(RawRoad, ConverterDecodesARealRawWithLibRaw) {
  TempDir dir;
  // A linear DNG (16-bit RGB samples, DNG tags written by ExifTool) with no embedded
  // preview: LibRaw develops it; the ordinary decoders do not know its photometric type.
  auto tif = fx::write_image(
      (fx::gradient(300, 200).cast(VIPS_FORMAT_USHORT) * 200).cast(VIPS_FORMAT_USHORT),
      dir / "linear.tif");
  fx::exiftool_write(tif, {"-DNGVersion=1 4 0 0", "-PhotometricInterpretation#=34892",
                           "-UniqueCameraModel=Test", "-ColorMatrix1=1 0 0 0 1 0 0 0 1",
                           "-AsShotNeutral=1 1 1", "-Make=Test", "-Model=Linear"});
  auto dng = dir / "linear.dng";
  std::filesystem::rename(tif, dng);
  auto out = dir / "out.jpg";
  auto size = make_jpeg_derivative(dng, out, fx::exiftool_program().string(), 512, 80);
  EXPECT_EQ(size, std::make_pair(300u, 200u));
  EXPECT_EQ(fx::image_size(out).width, 300);
  EXPECT_EQ(scratch_files(), 0u);
}

TEST(RawRoad, ConverterThatCannotStart) {
  TempDir dir;
  auto raw = RawFixture::make(dir, "good", RawFixture::Thumb::kNoisy160, false);
  try {
    convert_raw(dir / "no-such-converter", raw, 512);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.message(), StartsWith("sips spawn: "));
  }
  EXPECT_EQ(scratch_files(), 0u);
}

TEST(ExiftoolOrientation, ReadsTheValueOrFallsBackToOne) {
  TempDir dir;
  auto turned = fx::write_image(fx::gradient(30, 20), dir / "turned.jpg");
  fx::exiftool_write(turned, {"-Orientation#=8"});
  auto plain = fx::write_image(fx::gradient(30, 20), dir / "plain.jpg");
  const std::string exiftool = fx::exiftool_program().string();
  EXPECT_EQ(exiftool_orientation(exiftool, turned), 8u);
  EXPECT_EQ(exiftool_orientation(exiftool, plain), 1u);                      // prints nothing
  EXPECT_EQ(exiftool_orientation(exiftool, (dir / "gone.jpg").string()), 1u);  // fails
  EXPECT_EQ(exiftool_orientation((dir / "no-exiftool").string(), turned), 1u);
  // A name that starts with "-" is a file, not an option.
  std::filesystem::current_path(dir.path());
  std::filesystem::copy_file(turned, dir / "-turned.jpg");
  EXPECT_EQ(exiftool_orientation(exiftool, "-turned.jpg"), 8u);
}

}  // namespace
}  // namespace tessary::catalog
