/*
 * Runs the image pipeline against real pictures that libvips writes into a fresh temporary folder
 * for each test. Most tests are tables of inputs and expected results, and each loop streams the
 * case values into the failure message so that a failing row names itself. Failures are caught as
 * Error and checked by message prefix, "decode <path>: " or "write <path>: ". Tests that build
 * images directly with libvips call ensure_vips first; the fixture helpers call it for themselves.
 */
#include "catalog/image_pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog/fixtures.h"
#include "core/error.h"
#include "support/temp_dir.h"

namespace tessary::catalog {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tessary::testing::TempDir;
namespace fx = tessary::testing;

// Returns the message of the Error that f throws, or the marker "(no error)" when f returns
// normally, so a missing failure shows up as a mismatched string instead of passing silently.
// Exceptions of any other type are not caught here.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

// The short edge is the long edge's share of dim, rounded half away from zero and never below one
// pixel. For example, 4000 × 2560 / 6000 = 1706.67 becomes 1707, and 2 × 3 / 4 = 1.5 becomes 2.
TEST(FitLongEdge, BoxesFollowTheLongEdgeAndRoundHalfAway) {
  struct Case {
    uint32_t w, h, dim, bw, bh;
  } cases[] = {
      {6000, 4000, 2560, 2560, 1707},  // 1706.67
      {4000, 6000, 2560, 1707, 2560},
      {3000, 1, 512, 512, 1},          // never below one pixel
      {1, 3000, 512, 1, 512},
      {1000, 1000, 512, 512, 512},     // square counts as landscape
      {1000, 800, 512, 512, 410},      // 409.6
      {6000, 4000, 2048, 2048, 1365},  // 1365.33
      {3, 2, 3, 3, 2},                 // 2.0 exactly
      {4, 2, 3, 3, 2},                 // 1.5 rounds away from zero
  };
  for (const auto& c : cases) {
    auto [bw, bh] = fit_long_edge(c.w, c.h, c.dim);
    EXPECT_EQ(bw, c.bw) << c.w << "x" << c.h << " @" << c.dim;
    EXPECT_EQ(bh, c.bh) << c.w << "x" << c.h << " @" << c.dim;
  }
}

TEST(MakeJpegDerivative, SizesOfOutputAndReportedSource) {
  TempDir dir;
  struct Case {
    int w, h;
    uint32_t dim;
    int out_w, out_h;
  } cases[] = {
      {6000, 4000, 2560, 2560, 1707},
      {4000, 6000, 2560, 1707, 2560},
      {3000, 1, 512, 512, 1},
      {512, 300, 512, 512, 300},   // long edge equal to dim: re-encoded at full size
      {1000, 800, 2048, 1000, 800},  // never enlarged
  };
  for (const auto& c : cases) {
    auto src = fx::write_image(fx::gradient(c.w, c.h), dir / fmt::format("s{}x{}.jpg", c.w, c.h));
    auto out = dir / fmt::format("o{}x{}.jpg", c.w, c.h);
    auto size = make_jpeg_derivative(src, out, std::nullopt, c.dim, 80);
    // The returned pair is the source's own size, not the output's, so it equals (w, h) in every
    // row even when the output is smaller.
    EXPECT_EQ(size, std::make_pair(static_cast<uint32_t>(c.w), static_cast<uint32_t>(c.h)));
    auto got = fx::image_size(out);
    EXPECT_EQ(got.width, c.out_w) << src;
    EXPECT_EQ(got.height, c.out_h) << src;
    EXPECT_EQ(got.bands, 3);
  }
}

TEST(MakeJpegDerivative, WritesBaselineRgbWithoutMetadata) {
  TempDir dir;
  // A PNG with transparency, a 16-bit grey PNG, WebP, TIFF and HEIC: all become 8-bit RGB.
  std::vector<std::filesystem::path> sources = {
      fx::write_image(fx::gradient(640, 480, 4), dir / "alpha.png"),
      fx::write_image(fx::gradient(640, 480, 1).cast(VIPS_FORMAT_USHORT) * 256,
                      dir / "grey16.png"),
      fx::write_image(fx::gradient(640, 480), dir / "pic.webp"),
      fx::write_image(fx::gradient(640, 480), dir / "pic.TIFF"),
      // AV1 in a HEIF container; the HEVC encoder leaks in its library.
      fx::write_image(fx::gradient(640, 480), dir / "pic.heif[compression=av1]"),
  };
  for (auto src : sources) {
    // Drops the libvips save option "[compression=av1]" so the file is read back under its real
    // name. For the other sources find returns npos and substr keeps the whole name.
    src.replace_filename(src.filename().string().substr(0, src.filename().string().find('[')));
    auto out = dir / (src.filename().string() + ".jpg");
    make_jpeg_derivative(src, out, std::nullopt, 320, 85);
    vips::VImage img = vips::VImage::new_from_file(out.c_str());
    EXPECT_EQ(img.width(), 320) << src;
    EXPECT_EQ(img.height(), 240) << src;
    EXPECT_EQ(img.bands(), 3) << src;
    EXPECT_EQ(img.format(), VIPS_FORMAT_UCHAR) << src;
    // get_typeof gives 0 for a field the image does not carry, so this checks that no EXIF block
    // survived the encode.
    EXPECT_EQ(img.get_typeof("exif-data"), 0u) << src;
    std::string bytes = fx::read_bytes(out);
    // Both markers are searched as raw bytes: 0xFF 0xC0 opens a baseline frame header and 0xFF
    // 0xC2 opens a progressive one.
    EXPECT_NE(bytes.find("\xFF\xC0"), std::string::npos) << "baseline SOF0 in " << src;
    EXPECT_EQ(bytes.find("\xFF\xC2"), std::string::npos) << "no progressive SOF2 in " << src;
  }
}

TEST(MakeJpegDerivative, AppliesExifOrientationSetByExiftool) {
  TempDir dir;
  // Left half dark, right half bright: after a clockwise quarter turn the dark half is on top.
  vips::VImage left = vips::VImage::black(300, 200, vips::VImage::option()->set("bands", 3));
  // The bright copy is inserted at x = 150 into the 300-wide black image, so columns 150 to 299
  // become 255 and the picture keeps its 300×200 size.
  vips::VImage pic = left.insert(left + 255, 150, 0).cast(VIPS_FORMAT_UCHAR);
  auto src = fx::write_image(pic, dir / "turned.jpg");
  fx::exiftool_write(src, {"-Orientation#=6"});
  auto out = dir / "out.jpg";
  // Orientation 6 makes the upright source 200×300, which is what the call reports. A long edge of
  // 150 then scales the output to 100×150.
  auto size = make_jpeg_derivative(src, out, std::nullopt, 150, 90);
  EXPECT_EQ(size, std::make_pair(200u, 300u));
  vips::VImage img = vips::VImage::new_from_file(out.c_str());
  ASSERT_EQ(img.width(), 100);
  ASSERT_EQ(img.height(), 150);
  // The boundary lies at row 75 of the output. Rows 60 to 89 are left out of both averages, so
  // JPEG ringing and resampling blur at the edge cannot move either result.
  EXPECT_LT(img.crop(0, 0, 100, 60).avg(), 30);
  EXPECT_GT(img.crop(0, 90, 100, 60).avg(), 225);
}

// Orientations 5 to 8 swap the sides to 2×3. For example, orientation 2 mirrors the image so the
// white pixel ends at (2, 0), and orientation 6 turns it clockwise to (1, 0). The values 0 and 9
// leave the picture as it is.
TEST(ApplyOrientation, EachValueMovesTheMarkedCorner) {
  ensure_vips();
  // A 3×2 image, black except a white top-left pixel; where does it land?
  vips::VImage base = vips::VImage::black(3, 2).insert(vips::VImage::black(1, 1) + 255, 0, 0);
  struct Case {
    uint32_t orientation;
    int w, h, x, y;
  } cases[] = {
      {1, 3, 2, 0, 0}, {2, 3, 2, 2, 0}, {3, 3, 2, 2, 1}, {4, 3, 2, 0, 1},
      {5, 2, 3, 0, 0}, {6, 2, 3, 1, 0}, {7, 2, 3, 1, 2}, {8, 2, 3, 0, 2},
      {0, 3, 2, 0, 0}, {9, 3, 2, 0, 0},
  };
  for (const auto& c : cases) {
    Photo out = apply_orientation(Photo{base, 3, 2}, c.orientation);
    ASSERT_EQ(out.pixels.width(), c.w) << c.orientation;
    ASSERT_EQ(out.pixels.height(), c.h) << c.orientation;
    EXPECT_EQ(out.width, static_cast<uint32_t>(c.w)) << c.orientation;
    EXPECT_EQ(out.pixels(c.x, c.y)[0], 255.0) << "orientation " << c.orientation;
  }
}

TEST(LoadPhotoImage, RefusesBadInputWithTheDecodeError) {
  TempDir dir;
  auto good = fx::write_image(fx::noise(1200, 900), dir / "good.jpg");
  std::string bytes = fx::read_bytes(good);

  auto truncated = dir / "truncated.jpg";
  fx::write_bytes(truncated, bytes.substr(0, bytes.size() / 2));

  // The frame header claims 60000×60000 pixels; refused before any pixel is decoded.
  std::string huge_bytes = bytes;
  // After the FF C0 marker come two length bytes, one precision byte, then height at +5 and width
  // at +7, each two bytes, big-endian. Both are overwritten with 0xEA60.
  auto sof = huge_bytes.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  for (size_t off : {sof + 5, sof + 7}) {
    huge_bytes[off] = static_cast<char>(0xEA);
    huge_bytes[off + 1] = static_cast<char>(0x60);
  }
  auto huge = dir / "huge.jpg";
  fx::write_bytes(huge, huge_bytes);

  // Valid JPEG bytes under an unknown extension still fail with "no decoder", so the decoder is
  // not picked from the file's content.
  auto heic_named = dir / "photo.xyz";
  fx::write_bytes(heic_named, bytes);
  // The empty reason matches any message, so only the "decode <path>: " prefix is checked for the
  // missing file.
  auto missing = dir / "missing.png";

  struct Case {
    std::filesystem::path path;
    std::string reason;
  } cases[] = {
      {truncated, "Premature end"},
      {huge, "megapixels"},
      {heic_named, "no decoder"},
      {missing, ""},
  };
  for (const auto& c : cases) {
    auto out = dir / "out.jpg";
    std::string err =
        error_of([&] { make_jpeg_derivative(c.path, out, std::nullopt, 512, 80); });
    EXPECT_THAT(err, StartsWith("decode " + c.path.string() + ": ")) << err;
    EXPECT_THAT(err, HasSubstr(c.reason));
    // Every failed decode must leave no output file, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(out)) << c.path;
  }
}

TEST(WriteJpegFile, LeavesNoPartialFileWhenTheFolderIsMissing) {
  TempDir dir;
  ensure_vips();
  // The folder "nowhere" is never created, so the write has nowhere to go.
  auto out = dir / "nowhere" / "x.jpg";
  std::string err =
      error_of([&] { write_jpeg_file(Photo{fx::gradient(10, 10), 10, 10}, out.string(), 80); });
  EXPECT_THAT(err, StartsWith("write " + out.string() + ": "));
  // Writing over an existing file replaces it whole and leaves no temporary file behind.
  auto existing = dir / "x.jpg";
  fx::write_bytes(existing, "old");
  write_jpeg_file(Photo{fx::gradient(10, 10), 10, 10}, existing.string(), 80);
  EXPECT_EQ(fx::image_size(existing).width, 10);
  // Only x.jpg may remain: "nowhere" was never made, and any temporary file from the replacing
  // write must be gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace tessary::catalog
