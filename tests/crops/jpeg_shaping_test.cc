// The JPEG shaping of deliveries on real JPEG files the tests write with libvips and
// ExifTool: sizes, the encoder's tables and markers, orientation, failures and memory.
// The output is read back with libjpeg itself and with libvips, independently of the
// code under test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <fmt/format.h>
#include <vips/vips8>

#include "catalog/fixtures.h"
#include "core/error.h"
#include "jobs/apply_crop.h"
#include "jobs/jpeg_shaping.h"
#include "platform/process.h"
#include "support/exiftool_fixtures.h"
#include "support/temp_dir.h"

namespace tessary::jobs {
namespace {

namespace fx = tessary::testing;
using tessary::testing::TempDir;
using ::testing::ElementsAre;

PhotoCrop crop(float x, float y, float w, float h, float deg = 0) {
  return PhotoCrop{"/p.jpg", x, y, w, h, deg};
}

// Soft stripes and a gradient, so the encoder has something to work on.
vips::VImage scene(int w, int h) {
  catalog::ensure_vips();
  vips::VImage xy = vips::VImage::xyz(w, h);
  vips::VImage stripes = (xy[0] / 17).sin() * 60 + 128;
  return vips::VImage::bandjoin({stripes, xy[1] * (255.0 / h), xy[0] * (255.0 / w)})
      .cast(VIPS_FORMAT_UCHAR);
}

// A flat grey picture with a red block in its stored top-left corner.
vips::VImage marked(int w, int h, int block_w, int block_h) {
  catalog::ensure_vips();
  vips::VImage xy = vips::VImage::xyz(w, h);
  vips::VImage in_block = (xy[0] < block_w) & (xy[1] < block_h);
  return in_block.ifthenelse(std::vector<double>{230, 20, 20}, std::vector<double>{128, 128, 128})
      .cast(VIPS_FORMAT_UCHAR);
}

std::filesystem::path write_jpeg(const vips::VImage& image, const std::filesystem::path& path) {
  image.write_to_file((path.string() + "[Q=95,strip]").c_str());
  return path;
}

vips::VImage load(const std::string& bytes) {
  catalog::ensure_vips();
  return vips::VImage::new_from_buffer(bytes, "").copy_memory();
}

double mean_difference(const vips::VImage& a, const vips::VImage& b) {
  return (a.cast(VIPS_FORMAT_FLOAT) - b.cast(VIPS_FORMAT_FLOAT)).abs().avg();
}

TEST(LongEdgeSize, FitsTheBoxKeepingTheRatioAndNeverEnlarges) {
  struct Case {
    int w, h, limit, want_w, want_h;
  } cases[] = {
      {900, 600, 500, 500, 333},     {600, 900, 500, 333, 500}, {450, 300, 500, 450, 300},
      {500, 300, 500, 500, 300},     {900, 600, 0, 900, 600},   {900, 600, -5, 900, 600},
      {5000, 3, 100, 100, 1},         // the short side keeps at least one pixel
      {1001, 1000, 1000, 1000, 999},  // 999.000999: boxes round, not truncate
      {0, 400, 100, 0, 400},          // nothing to scale
  };
  for (const auto& c : cases) {
    EXPECT_EQ(long_edge_size(c.w, c.h, c.limit), std::make_pair(c.want_w, c.want_h))
        << c.w << "x" << c.h << " limit " << c.limit;
  }
}

TEST(ShapeJpeg, ShrinksToTheLimitOrReencodesAtTheSameSize) {
  TempDir dir;
  struct Case {
    int w, h, limit, want_w, want_h;
  } cases[] = {
      {900, 600, 500, 500, 333},
      {450, 300, 500, 450, 300},
      {600, 900, 300, 200, 300},
  };
  for (const auto& c : cases) {
    const auto src = write_jpeg(scene(c.w, c.h), dir / fmt::format("s{}x{}.jpg", c.w, c.h));
    ShapeOptions options;
    options.max_long_edge = c.limit;
    const std::string out = shape_jpeg(src.string(), options);
    EXPECT_NE(out, fx::read_bytes(src));
    const vips::VImage got = load(out);
    ASSERT_EQ(got.width(), c.want_w) << c.w;
    ASSERT_EQ(got.height(), c.want_h) << c.w;
    // The picture is the source's, smaller: compare against libvips' own Lanczos.
    const vips::VImage want =
        scene(c.w, c.h).resize(static_cast<double>(c.want_w) / c.w,
                               vips::VImage::option()
                                   ->set("vscale", static_cast<double>(c.want_h) / c.h)
                                   ->set("kernel", VIPS_KERNEL_LANCZOS3));
    EXPECT_LT(mean_difference(got, want), 3.0) << c.w;
  }
}

// ---- the encoder's output, read back with libjpeg ----

// Table K.1 and K.2 of the JPEG standard, in natural (row-major) order.
constexpr int kLuminance[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
constexpr int kChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

std::vector<int> scaled(const int (&table)[64], int q) {
  std::vector<int> out;
  for (int e : table) out.push_back(std::max(1, std::min(255, (e * (200 - 2 * q) + 50) / 100)));
  return out;
}

struct JpegHeader {
  std::vector<int> luma, chroma;
  std::vector<std::pair<int, int>> sampling;  // per component
  bool jfif = false, progressive = false, arithmetic = false;
};

JpegHeader read_header(const std::string& bytes) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  JpegHeader h;
  for (int slot = 0; slot < 2; ++slot) {
    auto& out = slot == 0 ? h.luma : h.chroma;
    if (const JQUANT_TBL* t = cinfo.quant_tbl_ptrs[slot]) {
      out.assign(t->quantval, t->quantval + 64);
    }
  }
  for (int c = 0; c < cinfo.num_components; ++c) {
    h.sampling.emplace_back(cinfo.comp_info[c].h_samp_factor, cinfo.comp_info[c].v_samp_factor);
  }
  h.jfif = cinfo.saw_JFIF_marker;
  h.progressive = cinfo.progressive_mode;
  h.arithmetic = cinfo.arith_code;
  jpeg_destroy_decompress(&cinfo);
  return h;
}

// The marker codes of a JPEG stream from SOI up to its first scan.
std::vector<int> markers(const std::string& b) {
  std::vector<int> out;
  size_t i = 2;
  while (i + 4 <= b.size() && static_cast<uint8_t>(b[i]) == 0xFF) {
    const int code = static_cast<uint8_t>(b[i + 1]);
    out.push_back(code);
    if (code == 0xDA) break;
    i += 2 + (static_cast<uint8_t>(b[i + 2]) << 8 | static_cast<uint8_t>(b[i + 3]));
  }
  return out;
}

TEST(EncodeDeliveryJpeg, StandardTablesFullChromaAndAJfifHeaderOnly) {
  TempDir dir;
  // A source carrying EXIF, an ICC profile, XMP and IPTC.
  const auto src = dir / "tagged.jpg";
  scene(320, 240)
      .icc_transform("srgb", vips::VImage::option()->set("input_profile", "srgb"))
      .write_to_file(src.c_str());
  fx::exiftool_write(src, {"-EXIF:Artist=Someone", "-XMP-dc:Title=A title", "-IPTC:Keywords=kw"});
  {
    const std::vector<int> m = markers(fx::read_bytes(src));
    const std::set<int> codes(m.begin(), m.end());
    ASSERT_TRUE(codes.count(0xE1) && codes.count(0xE2) && codes.count(0xED)) << "fixture";
  }

  for (int q : {60, 92, 100}) {
    ShapeOptions options;
    options.quality = q;
    const std::string out = shape_jpeg(src.string(), options);
    const JpegHeader h = read_header(out);
    EXPECT_EQ(h.luma, scaled(kLuminance, q)) << q;
    EXPECT_EQ(h.chroma, scaled(kChrominance, q)) << q;
    EXPECT_THAT(h.sampling, ElementsAre(std::pair{1, 1}, std::pair{1, 1}, std::pair{1, 1})) << q;
    EXPECT_TRUE(h.jfif);
    EXPECT_FALSE(h.progressive);
    EXPECT_FALSE(h.arithmetic);

    std::vector<int> app;
    bool baseline_frame = false;
    for (int code : markers(out)) {
      if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE) app.push_back(code);
      baseline_frame |= code == 0xC0;
    }
    EXPECT_THAT(app, ElementsAre(0xE0)) << q;  // APP0 (JFIF); no APP1, APP2, APP13, COM
    EXPECT_TRUE(baseline_frame) << q;
  }
}

TEST(EncodeDeliveryJpeg, RefusesAnImageWithoutPixelsWithAClearCause) {
  TempDir dir;
  const auto src = write_jpeg(scene(400, 300), dir / "p.jpg");
  ShapeOptions options;
  options.crop = crop(1, 0, 0.5f, 1);
  try {
    shape_jpeg(src.string(), options);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "encoding JPEG: empty image");
  }
  options.encode_context = "re-encoding cropped JPEG";
  options.crop = crop(0, 1, 1, 1);
  try {
    shape_jpeg(src.string(), options);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "re-encoding cropped JPEG: empty image");
  }
  EXPECT_THROW(encode_delivery_jpeg(imaging::Raster(65536, 1, 3), 90), Error);
}

// Straightened pictures are RGBA and grey ones one band: the file holds their colours
// without the alpha, grey staying grey.
TEST(EncodeDeliveryJpeg, DropsAlphaAndKeepsGreyGrey) {
  struct Case {
    int bands, want_bands;
  } cases[] = {{4, 3}, {3, 3}, {2, 1}, {1, 1}};
  for (const auto& c : cases) {
    imaging::Raster r(64, 48, c.bands);
    for (int y = 0; y < r.height; ++y) {
      for (int x = 0; x < r.width; ++x) {
        uint8_t* p = r.at(x, y);
        for (int b = 0; b < c.bands; ++b) p[b] = static_cast<uint8_t>(x * 2 + b * 40);
        if (c.bands == 2 || c.bands == 4) p[c.bands - 1] = static_cast<uint8_t>(y);  // alpha
      }
    }
    const vips::VImage got = load(encode_delivery_jpeg(r, 100));
    ASSERT_EQ(got.bands(), c.want_bands) << c.bands;
    const vips::VImage want =
        vips::VImage::new_from_memory(r.pixels.data(), r.pixels.size(), r.width, r.height, c.bands,
                                      VIPS_FORMAT_UCHAR)
            .extract_band(0, vips::VImage::option()->set("n", c.want_bands));
    EXPECT_LT(mean_difference(got, want), 1.5) << c.bands;
  }
}

// ---- reading ----

TEST(ReadJpeg, NamesTheStepThatFailed) {
  TempDir dir;
  const auto png = dir / "really-a-png.jpg";
  scene(40, 30).write_to_file((dir / "x.png").c_str());
  std::filesystem::rename(dir / "x.png", png);
  const auto good = write_jpeg(scene(400, 300), dir / "good.jpg");
  const auto cut = dir / "cut.jpe";
  const std::string bytes = fx::read_bytes(good);
  fx::write_bytes(cut, bytes.substr(0, bytes.size() / 2));
  const auto missing = dir / "missing.jpg";

  struct Case {
    std::filesystem::path path;
    std::string chain_start;
  } cases[] = {
      {missing,
       fmt::format("opening {}: No such file or directory (os error 2)", missing.string())},
      {png, fmt::format("decoding {}: ", png.string())},
      {cut, fmt::format("decoding {}: ", cut.string())},
  };
  for (const auto& c : cases) {
    try {
      read_jpeg(c.path.string());
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const Error& e) {
      EXPECT_THAT(e.full(), ::testing::StartsWith(c.chain_start));
      EXPECT_GE(e.chain().size(), 2u) << e.full();
    }
  }
  // Grey stays one band; CMYK is turned into RGB.
  const auto grey = write_jpeg(scene(40, 30).colourspace(VIPS_INTERPRETATION_B_W), dir / "g.jpg");
  const auto cmyk = write_jpeg(scene(40, 30).colourspace(VIPS_INTERPRETATION_CMYK), dir / "c.jpg");
  EXPECT_EQ(read_jpeg(grey.string()).pixels.bands, 1);
  EXPECT_EQ(read_jpeg(cmyk.string()).pixels.bands, 3);
  EXPECT_EQ(vips::VImage::new_from_file(cmyk.c_str()).bands(), 4) << "fixture";
  // A JPEG under another extension is still read as one.
  const auto renamed = dir / "photo.JPEG.bin";
  std::filesystem::copy_file(good, renamed);
  EXPECT_EQ(read_jpeg(renamed.string()).pixels.width, 400);
}

// A shrink runs alongside the decoder: its failures name the step as read_jpeg's do, and a
// file cut short stops the shrink rather than leaving it waiting for rows.
TEST(ShapeJpeg, AShrinkNamesTheStepThatFailed) {
  TempDir dir;
  const auto png = dir / "really-a-png.jpg";
  scene(1200, 900).write_to_file((dir / "x.png").c_str());
  std::filesystem::rename(dir / "x.png", png);
  const auto good = write_jpeg(scene(1200, 900), dir / "good.jpg");
  const std::string bytes = fx::read_bytes(good);
  const auto cut = dir / "cut.jpg";
  fx::write_bytes(cut, bytes.substr(0, bytes.size() / 2));
  const auto missing = dir / "missing.jpg";

  struct Case {
    std::filesystem::path path;
    std::string chain_start;
  } cases[] = {
      {missing,
       fmt::format("opening {}: No such file or directory (os error 2)", missing.string())},
      {png, fmt::format("decoding {}: ", png.string())},
      {cut, fmt::format("decoding {}: ", cut.string())},
  };
  for (const auto& c : cases) {
    ShapeOptions options;
    options.max_long_edge = 500;
    try {
      shape_jpeg(c.path.string(), options);
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const Error& e) {
      EXPECT_THAT(e.full(), ::testing::StartsWith(c.chain_start));
    }
  }
}

// ---- orientation ----

// Every orientation a camera writes comes out as a viewer shows the source (libvips'
// autorotate is the independent viewer here).
TEST(ShapeJpeg, TurnsEveryOrientationUpright) {
  TempDir dir;
  std::vector<fx::ExifToolEdit> edits;
  for (int o = 1; o <= 8; ++o) {
    const auto path = write_jpeg(marked(120, 80, 30, 20), dir / fmt::format("o{}.jpg", o));
    edits.push_back({path, {fmt::format("-EXIF:Orientation#={}", o)}});
  }
  fx::exiftool_write_each(edits);
  for (int o = 1; o <= 8; ++o) {
    const auto path = dir / fmt::format("o{}.jpg", o);
    ASSERT_EQ(read_jpeg(path.string()).orientation, o);
    const vips::VImage got = load(shape_jpeg(path.string(), ShapeOptions{}));
    const vips::VImage viewer = vips::VImage::new_from_file(path.c_str()).autorot();
    ASSERT_EQ(got.width(), viewer.width()) << o;
    ASSERT_EQ(got.height(), viewer.height()) << o;
    EXPECT_LT(mean_difference(got, viewer), 2.0) << "orientation " << o;
    EXPECT_EQ(got.get_typeof(VIPS_META_ORIENTATION), 0) << "no Orientation tag is written";
  }
}

// A portrait photo stored landscape: the crop cuts the stored grid, the result is
// upright. Without the tag the result is the crop's arithmetic exactly.
TEST(ShapeJpeg, CropsTheStoredGridThenTurnsTheResultUpright) {
  TempDir dir;
  const auto turned = write_jpeg(marked(600, 400, 60, 40), dir / "turned.jpg");
  fx::exiftool_write(turned, {"-EXIF:Orientation#=6"});
  const auto plain = write_jpeg(marked(600, 400, 60, 40), dir / "plain.jpg");

  ShapeOptions options;
  options.crop = crop(0, 0, 0.5f, 1);  // the stored left half, block included
  options.quality = 95;

  const vips::VImage upright = load(shape_jpeg(turned.string(), options));
  ASSERT_EQ(upright.width(), 400);
  ASSERT_EQ(upright.height(), 300);
  // The stored top-left corner is the viewer's top-right one.
  auto red = [](const vips::VImage& im, int x, int y) { return im.getpoint(x, y)[0] > 200; };
  EXPECT_TRUE(red(upright, 380, 30));
  EXPECT_FALSE(red(upright, 20, 30));
  EXPECT_FALSE(red(upright, 380, 270));
  EXPECT_FALSE(red(upright, 340, 30));  // the block is 40 wide and 60 tall now
  EXPECT_TRUE(red(upright, 365, 55));

  const std::string plain_out = shape_jpeg(plain.string(), options);
  const vips::VImage flat = load(plain_out);
  ASSERT_EQ(flat.width(), 300);
  ASSERT_EQ(flat.height(), 400);
  EXPECT_TRUE(red(flat, 30, 20));
  EXPECT_FALSE(red(flat, 30, 380));
  // To the byte: the decoded source, apply_crop, the encoder, nothing else.
  EXPECT_EQ(plain_out,
            encode_delivery_jpeg(apply_crop(read_jpeg(plain.string()).pixels, *options.crop), 95));
}

// ---- memory ----

#if defined(__SANITIZE_ADDRESS__)
// The memory test measures what the shaping holds, not the freed blocks AddressSanitizer
// keeps back to catch late uses: a small quarantine keeps the two apart.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16";
}
#endif

// Peak resident memory from here on (Linux: writing 5 to clear_refs resets the mark).
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_mb = status("VmRSS:");
  }
  long megabytes() const { return status("VmHWM:"); }
  long start_mb = 0;

 private:
  static long status(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size())) / 1024;
    }
    return -1;
  }
};

TEST(ShapeJpeg, ATwentyFourMegapixelPhotoStaysWellWithinMemory) {
  TempDir dir;
  // Written by the libvips program in child processes, so that this process holds nothing
  // of the fixture when the measurement starts.
  const auto wave = dir / "wave.v";
  const auto src = dir / "big.jpg";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"vips", "sines", wave.string(), "6000", "4000", "--uchar",
                                 "--hfreq", "0.013", "--vfreq", "0.007"},
        std::vector<std::string>{"vips", "bandjoin",
                                 wave.string() + " " + wave.string() + " " + wave.string(),
                                 src.string() + "[Q=90,strip]"}}) {
    const auto r = platform::run_process(args, {}, {}, std::chrono::seconds(120));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  fx::exiftool_write(src, {"-EXIF:Orientation#=6"});

  ShapeOptions options;
  options.crop = crop(0.02f, 0.03f, 0.95f, 0.9f, 1.5f);
  options.quality = 92;
  std::string out;
  {
    PeakMemory peak;
    out = shape_jpeg(src.string(), options);
    const long mb = peak.megabytes();
    std::printf("peak resident memory while shaping 24 MP: %ld MB (from %ld MB)\n", mb,
                peak.start_mb);
    // The decoded photo is 72 MB; the straightened cut and its upright copy 82 MB each.
    EXPECT_LT(mb - peak.start_mb, 250);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(mb, 400);  // a sanitized test program alone starts above 200 MB
#endif
  }
  const vips::VImage got = vips::VImage::new_from_buffer(out, "");
  EXPECT_EQ(got.width(), 3600);  // 0.9 of the stored 4000 rows, turned
  EXPECT_EQ(got.height(), 5700);
}

}  // namespace
}  // namespace tessary::jobs
