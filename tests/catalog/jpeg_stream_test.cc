#include "catalog/jpeg_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog/fixtures.h"
#include "catalog/image_pipeline.h"
#include "core/error.h"
#include "support/temp_dir.h"

namespace tessary::catalog {
namespace {

using ::testing::HasSubstr;
using tessary::testing::TempDir;
namespace fx = tessary::testing;

// Soft shapes, as in a photo: stripes and a disc over a gradient.
vips::VImage scene(int w, int h) {
  vips::VImage xy = vips::VImage::xyz(w, h);
  vips::VImage stripes = ((xy[0] / 23).sin() * 60 + 128);
  vips::VImage disc = ((xy[0] - w / 2.0).pow(2) + (xy[1] - h / 2.0).pow(2) < (h / 3.0) * (h / 3.0))
                          .ifthenelse(220, 40);
  return vips::VImage::bandjoin({stripes, disc, xy[1] * (255.0 / h)}).cast(VIPS_FORMAT_UCHAR);
}

// Mean absolute difference per sample between two images of one size.
double mean_difference(const vips::VImage& a, const vips::VImage& b) {
  return (a.cast(VIPS_FORMAT_FLOAT) - b.cast(VIPS_FORMAT_FLOAT)).abs().avg();
}

TEST(DecodeJpegScaled, MatchesAFullDecodeResizedByLibvips) {
  TempDir dir;
  struct Case {
    int w, h, shrink, out_w, out_h;
  } cases[] = {
      {600, 400, 1, 300, 200},    // one thread
      {600, 400, 2, 150, 100},    // DCT shrink, then the filter
      {1600, 1200, 1, 820, 615},  // large: decode and resampling on two threads
      {1600, 1200, 1, 1600, 1200},  // no resampling at all
      {1600, 1200, 4, 200, 150},
  };
  for (const auto& c : cases) {
    const auto path = fx::write_image(scene(c.w, c.h), dir / fmt::format("s{}x{}.jpg[Q=95]", c.w, c.h));
    const std::string file = path.string().substr(0, path.string().find('['));
    auto got = decode_jpeg_scaled(file, c.shrink, static_cast<uint32_t>(c.out_w),
                                  static_cast<uint32_t>(c.out_h));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->width(), c.out_w);
    ASSERT_EQ(got->height(), c.out_h);
    ASSERT_EQ(got->bands(), 3);
    EXPECT_EQ(got->interpretation(), VIPS_INTERPRETATION_sRGB);
    vips::VImage full = vips::VImage::new_from_file(file.c_str());
    vips::VImage want = full.resize(static_cast<double>(c.out_w) / c.w,
                                    vips::VImage::option()->set("kernel", VIPS_KERNEL_LINEAR));
    EXPECT_LT(mean_difference(*got, want), 2.5) << file << " at " << c.out_w;
  }
}

TEST(DecodeJpegScaled, GreyStaysOneBandAndCmykIsLeftToLibvips) {
  TempDir dir;
  const auto grey = fx::write_image(fx::gradient(400, 300, 1), dir / "grey.jpg");
  auto got = decode_jpeg_scaled(grey.string(), 1, 200, 150);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bands(), 1);
  EXPECT_EQ(got->interpretation(), VIPS_INTERPRETATION_B_W);

  const auto cmyk = fx::write_image(scene(400, 300).colourspace(VIPS_INTERPRETATION_CMYK),
                                    dir / "cmyk.jpg");
  EXPECT_FALSE(decode_jpeg_scaled(cmyk.string(), 1, 200, 150).has_value());
  // The derivative still comes out, through libvips.
  const auto out = dir / "cmyk-out.jpg";
  EXPECT_EQ(make_jpeg_derivative(cmyk, out, std::nullopt, 200, 80), std::make_pair(400u, 300u));
  const auto size = fx::image_size(out);
  EXPECT_EQ(size.width, 200);
  EXPECT_EQ(size.height, 150);
  EXPECT_EQ(size.bands, 3);
}

// The decoded preview and the thumbnail resampled from it are memory images with their
// colour interpretation: the encoder reads them in place. A lazy relabelling on top of
// the pixels would make every encode copy the whole picture once more.
TEST(DecodeJpegScaled, PicturesComeOutAsMemoryTheEncoderReadsInPlace) {
  TempDir dir;
  const auto path = fx::write_image(scene(1600, 1200), dir / "m.jpg");
  auto got = decode_jpeg_scaled(path.string(), 1, 820, 615);
  ASSERT_TRUE(got.has_value());
  const Photo preview{*got, 820, 615};
  const Photo thumb = fit_within(preview, 200);
  ASSERT_EQ(thumb.width, 200u);
  for (const Photo* p : {&preview, &thumb}) {
    const VipsImage* image = p->pixels.get_image();
    ASSERT_NE(image->data, nullptr) << p->width;
    EXPECT_EQ(p->pixels.interpretation(), VIPS_INTERPRETATION_sRGB) << p->width;
    EXPECT_EQ(p->pixels.copy_memory().get_image()->data, image->data) << p->width;
  }
}

TEST(DecodeJpegScaled, TruncatedFilesFailOnBothRoads) {
  TempDir dir;
  for (int w : {400, 1600}) {  // one thread, then two
    const auto good = fx::write_image(fx::noise(w, w * 3 / 4), dir / fmt::format("n{}.jpg", w));
    const std::string bytes = fx::read_bytes(good);
    const auto cut = dir / fmt::format("cut{}.jpg", w);
    fx::write_bytes(cut, bytes.substr(0, bytes.size() * 2 / 3));
    try {
      decode_jpeg_scaled(cut.string(), 1, static_cast<uint32_t>(w / 3),
                         static_cast<uint32_t>(w / 4));
      ADD_FAILURE() << "no error for " << cut;
    } catch (const Error& e) {
      EXPECT_THAT(e.message(), HasSubstr("Premature end")) << cut;
    }
  }
  const auto missing = dir / "missing.jpg";
  EXPECT_THROW(decode_jpeg_scaled(missing.string(), 1, 10, 10), Error);
}

TEST(EncodeJpegPixels, ChromaIsHalvedBelowQualityNinetyAndGrowsPastTheFirstBuffer) {
  TempDir dir;
  // Noise of this size needs well over the first 64 KiB of output (quality 1 excepted).
  vips::VImage pic = fx::noise(700, 500).copy_memory();
  size_t size = 0;
  void* raw = pic.write_to_memory(&size);
  struct Case {
    int quality;
    const char* chroma;
  } cases[] = {{80, "4:2:0"}, {90, "4:4:4"}, {0, "4:2:0"}, {250, "4:4:4"}};
  for (const auto& c : cases) {
    const std::string bytes = encode_jpeg_pixels(static_cast<const uint8_t*>(raw), 700, 500, 3,
                                                 700 * 3, c.quality);
    if (c.quality >= 80) {
      EXPECT_GT(bytes.size(), 64u * 1024u) << c.quality;
    }
    const auto path = dir / fmt::format("q{}.jpg", c.quality);
    fx::write_bytes(path, bytes);
    vips::VImage back = vips::VImage::new_from_file(path.c_str());
    EXPECT_EQ(back.width(), 700);
    EXPECT_EQ(back.height(), 500);
    EXPECT_EQ(std::string(back.get_string("jpeg-chroma-subsample")), c.chroma) << c.quality;
  }
  g_free(raw);
  EXPECT_THROW(encode_jpeg_pixels(nullptr, 1, 1, 2, 2, 80), Error);
}

}  // namespace
}  // namespace tessary::catalog
