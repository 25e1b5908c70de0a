// The text-recognition helper program, run for real on images the tests write.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vips/vips8>

#include "box_fraction.h"
#include "catalog/fixtures.h"
#include "catalog/vips_runtime.h"
#include "platform/process.h"
#include "support/exiftool_fixtures.h"
#include "support/temp_dir.h"

namespace tessary::vision_ocr {
namespace {

using tessary::testing::TempDir;
using ::testing::HasSubstr;
namespace fx = tessary::testing;

std::string helper_program() {
  return (std::filesystem::path(TESSARY_BINARY_DIR) / "binaries" / "mvn-vision-ocr" /
          "mvn-vision-ocr")
      .string();
}

struct Run : platform::ProcessResult {
  double wall_seconds = 0;
  double cpu_seconds = 0;  // user and system time of the helper
};

Run run_helper(const std::vector<std::string>& args, const platform::ProcessOptions& options = {}) {
  std::vector<std::string> argv{helper_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  const auto started = std::chrono::steady_clock::now();
  Run run{platform::run_process(argv, options, {}, std::chrono::seconds(120))};
  run.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  getrusage(RUSAGE_CHILDREN, &after);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  run.cpu_seconds = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
                    seconds(before.ru_stime);
  return run;
}

struct Box {  // top-left origin, fractions of the image
  double left, top, right, bottom;
};

struct Observation {
  std::string text;
  double confidence;
  Box box;
};

struct VisionResult {
  std::vector<Observation> observations;
  std::vector<Box> persons;
};

Box top_left_box(const nlohmann::json& r) {
  const double x = r["x"], y = r["y"], w = r["width"], h = r["height"];
  return Box{x, 1.0 - y - h, x + w, 1.0 - y};
}

// Reads the helper's output as strictly as the app does: one JSON object; every object's
// keys exactly the listed ones, in the listed order, none repeated; numbers in [0, 1].
VisionResult parse_result(const std::string& out) {
  // Key lists of the objects in the order they close: the records first, the document last.
  std::vector<std::vector<std::string>> open, closed;
  auto json = nlohmann::json::parse(
      out, [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) open.emplace_back();
        if (event == E::key) open.back().push_back(parsed.get<std::string>());
        if (event == E::object_end) {
          closed.push_back(open.back());
          open.pop_back();
        }
        return true;
      });
  const std::vector<std::string> observation_keys{"text", "confidence", "x",
                                                  "y",    "width",      "height"};
  const std::vector<std::string> person_keys{"x", "y", "width", "height"};
  std::vector<std::vector<std::string>> expected;
  EXPECT_TRUE(json.is_object());
  EXPECT_TRUE(json["observations"].is_array());
  EXPECT_TRUE(json["persons"].is_array());
  VisionResult result;
  for (const auto& o : json["observations"]) {
    expected.push_back(observation_keys);
    EXPECT_TRUE(o["text"].is_string());
    for (const char* key : {"confidence", "x", "y", "width", "height"}) {
      EXPECT_TRUE(o[key].is_number()) << key;
      EXPECT_GE(o[key].get<double>(), 0.0) << key;
      EXPECT_LE(o[key].get<double>(), 1.0) << key;
    }
    result.observations.push_back({o["text"], o["confidence"], top_left_box(o)});
  }
  for (const auto& p : json["persons"]) {
    expected.push_back(person_keys);
    for (const char* key : {"x", "y", "width", "height"}) {
      EXPECT_TRUE(p[key].is_number()) << key;
      EXPECT_GE(p[key].get<double>(), 0.0) << key;
      EXPECT_LE(p[key].get<double>(), 1.0) << key;
    }
    result.persons.push_back(top_left_box(p));
  }
  expected.push_back({"observations", "persons"});
  EXPECT_EQ(closed, expected) << out;
  return result;
}

// `outer` holds `inner` (allowing `slack` for edge pixels) and is not much larger.
void expect_covers(const Box& outer, const Box& inner, double slack, double margin) {
  EXPECT_LE(outer.left, inner.left + slack);
  EXPECT_LE(outer.top, inner.top + slack);
  EXPECT_GE(outer.right, inner.right - slack);
  EXPECT_GE(outer.bottom, inner.bottom - slack);
  EXPECT_GE(outer.left, inner.left - margin);
  EXPECT_GE(outer.top, inner.top - margin);
  EXPECT_LE(outer.right, inner.right + margin);
  EXPECT_LE(outer.bottom, inner.bottom + margin);
}

struct Rgb {
  double r, g, b;
};

// Text rendered in `ink` on a `width` × `height` field of colour `field`, its ink's top-left
// corner at (left, top). Returns the ink's box.
Box write_text_image(const std::filesystem::path& path, const std::string& text, int dpi, int width,
                     int height, int left, int top, Rgb ink, Rgb field) {
  // Rendered by the command-line tool: the font library's caches stay out of the test's
  // leak checker.
  const auto rendered = path.parent_path() / (path.stem().string() + "-text.png");
  auto r = platform::run_process({"vips", "text", rendered.string(), text, "--font",
                                  "DejaVu Sans Bold", "--dpi", std::to_string(dpi)},
                                 {}, {}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  catalog::ensure_vips();
  vips::VImage mask = vips::VImage::new_from_file(rendered.c_str());
  int ink_left = 0, ink_top = 0, ink_width = 0, ink_height = 0;
  ink_left = mask.find_trim(&ink_top, &ink_width, &ink_height,
                            vips::VImage::option()->set("background", std::vector<double>{0}));
  mask =
      mask.extract_area(ink_left, ink_top, ink_width, ink_height).embed(left, top, width, height);
  // field where the mask is 0, ink where it is 255, blended at the anti-aliased edges
  const std::vector<double> scale{(ink.r - field.r) / 255, (ink.g - field.g) / 255,
                                  (ink.b - field.b) / 255};
  const std::vector<double> offset{field.r, field.g, field.b};
  mask.linear(scale, offset).cast(VIPS_FORMAT_UCHAR).write_to_file(path.c_str());
  return Box{static_cast<double>(left) / width, static_cast<double>(top) / height,
             static_cast<double>(left + ink_width) / width,
             static_cast<double>(top + ink_height) / height};
}

TEST(VisionOcr, ReadsRenderedNumberWithBottomLeftBox) {
  TempDir dir;
  const Rgb navy{20, 30, 60}, yellow{240, 220, 80}, white{255, 255, 255}, red{200, 30, 40};
  struct Case {
    const char* name;
    const char* file;
    int dpi, width, height, left, top;
    Rgb ink, field;
  } cases[] = {
      // Placed in the upper part, away from the middle, so a box measured from the wrong
      // edge cannot cover the digits.
      {"dark on a light shirt", "navy.jpg", 2000, 2560, 1707, 900, 300, navy, yellow},
      {"light on a dark shirt", "red.jpg", 2000, 2560, 1707, 1400, 250, white, red},
      {"png, portrait", "portrait.png", 1400, 1200, 1800, 200, 1300, navy, yellow},
      // Larger than the size text is read at: boxes stay fractions of the whole image.
      {"twice the reading size", "big.jpg", 4000, 5120, 3414, 1800, 600, navy, yellow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.file;
    const Box digits =
        write_text_image(path, "23", c.dpi, c.width, c.height, c.left, c.top, c.ink, c.field);
    auto r = run_helper({path.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const VisionResult result = parse_result(r.out);
    ASSERT_EQ(result.observations.size(), 1u) << r.out;
    const Observation& seen = result.observations[0];
    EXPECT_EQ(seen.text, "23");
    EXPECT_GT(seen.confidence, 0.8);
    EXPECT_LE(seen.confidence, 1.0);
    expect_covers(seen.box, digits, 2.0 / c.width, 0.02);
    EXPECT_TRUE(result.persons.empty()) << r.out;
  }
}

// Text is read upright, but the boxes address the pixel grid as the file stores it: the app
// decodes photos without applying the orientation tag and compares these boxes with its own.
TEST(VisionOcr, BoxesAreInTheStoredPixelGrid) {
  TempDir dir;
  const auto upright = dir / "upright.jpg";
  const Box digits =
      write_text_image(upright, "23", 1600, 1600, 1000, 200, 150, {20, 30, 60}, {240, 220, 80});
  // Stored turned a quarter to the left, with the EXIF tag that turns it back.
  const auto stored = dir / "stored.jpg";
  vips::VImage::new_from_file(upright.c_str()).rot(VIPS_ANGLE_D270).write_to_file(stored.c_str());
  fx::exiftool_write(stored, {"-Orientation#=6"});

  auto r = run_helper({stored.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const VisionResult result = parse_result(r.out);
  ASSERT_EQ(result.observations.size(), 1u) << r.out;
  EXPECT_EQ(result.observations[0].text, "23");
  // The upright point (u, v) lies at (v, 1 - u) in the stored image.
  const Box in_stored{digits.top, 1 - digits.right, digits.bottom, 1 - digits.left};
  expect_covers(result.observations[0].box, in_stored, 2.0 / 1600, 0.02);
}

TEST(VisionOcr, BlankImageGivesEmptyLists) {
  TempDir dir;
  const auto path = dir / "blank.png";
  catalog::ensure_vips();
  (vips::VImage::black(800, 600, vips::VImage::option()->set("bands", 3)) + 200)
      .cast(VIPS_FORMAT_UCHAR)
      .write_to_file(path.c_str());
  auto r = run_helper({path.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const VisionResult result = parse_result(r.out);
  EXPECT_TRUE(result.observations.empty());
  EXPECT_TRUE(result.persons.empty());
  EXPECT_EQ(r.out, "{\"observations\":[],\"persons\":[]}\n");
}

// A dark stick figure, 1 : 2.7 like a standing person, on a grey field; returns its box.
Box write_figure_image(const std::filesystem::path& path, int width, int height, double scale) {
  cv::Mat image(height, width, CV_8UC3, cv::Scalar(200, 200, 200));
  const cv::Scalar ink(40, 40, 40);
  const int cx = width / 3, top = height / 5;
  auto at = [&](double x, double y) {
    return cv::Point(cx + static_cast<int>(x * scale), top + static_cast<int>(y * scale));
  };
  cv::circle(image, at(0, 15), static_cast<int>(13 * scale), ink, cv::FILLED);
  cv::fillConvexPoly(
      image, std::vector<cv::Point>{at(-20, 30), at(20, 30), at(17, 110), at(-17, 110)}, ink);
  const int arm = static_cast<int>(9 * scale), leg = static_cast<int>(12 * scale);
  cv::line(image, at(-20, 34), at(-30, 105), ink, arm);
  cv::line(image, at(20, 34), at(30, 105), ink, arm);
  cv::line(image, at(-9, 108), at(-14, 215), ink, leg);
  cv::line(image, at(9, 108), at(14, 215), ink, leg);
  cv::GaussianBlur(image, image, cv::Size(), scale);
  catalog::ensure_vips();
  vips::VImage::new_from_memory(image.data, image.total() * image.elemSize(), width, height, 3,
                                VIPS_FORMAT_UCHAR)
      .write_to_file(path.c_str());
  // head top to feet, hands to hands (lines are drawn with round ends)
  return Box{(cx - 35 * scale) / width, (top + 2 * scale) / height, (cx + 35 * scale) / width,
             (top + 221 * scale) / height};
}

TEST(VisionOcr, FindsAStandingFigure) {
  TempDir dir;
  const auto path = dir / "figure.jpg";
  const Box figure = write_figure_image(path, 1800, 1200, 3.0);
  auto r = run_helper({path.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const VisionResult result = parse_result(r.out);
  ASSERT_EQ(result.persons.size(), 1u) << r.out;
  // The detector's window leaves a margin around the person.
  expect_covers(result.persons[0], figure, 0.01, 0.2);
}

TEST(VisionOcr, WrongArgumentCountPrintsUsage) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a.jpg", "b.jpg"}}) {
    SCOPED_TRACE(args.size());
    auto r = run_helper(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "usage: mvn-vision-ocr <image>\n");
    EXPECT_EQ(r.out, "");
  }
}

// A JPEG whose header claims `width` × `height`: the frame header's size fields rewritten.
void write_jpeg_claiming(const std::filesystem::path& path, uint16_t width, uint16_t height) {
  fx::write_image(fx::gradient(64, 48), path);
  std::string bytes = fx::read_bytes(path);
  const size_t sof = bytes.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  bytes[sof + 5] = static_cast<char>(height >> 8);
  bytes[sof + 6] = static_cast<char>(height & 0xFF);
  bytes[sof + 7] = static_cast<char>(width >> 8);
  bytes[sof + 8] = static_cast<char>(width & 0xFF);
  fx::write_bytes(path, bytes);
}

TEST(VisionOcr, FailuresGiveOneLineAndNoOutput) {
  TempDir dir;
  const auto good = dir / "good.jpg";
  write_text_image(good, "23", 1000, 800, 600, 100, 100, {20, 30, 60}, {240, 220, 80});
  const std::string bytes = fx::read_bytes(good);
  fx::write_bytes(dir / "truncated.jpg", bytes.substr(0, bytes.size() / 2));
  fx::write_bytes(dir / "notes.txt", "23 is the number\n");
  fx::write_bytes(dir / "notes.jpg", "23 is the number\n");
  write_jpeg_claiming(dir / "huge.jpg", 30000, 30000);
  const auto fifo = dir / "pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::filesystem::path file;
    platform::ProcessOptions options;
    const char* says;
  } cases[] = {
      {"missing file", dir / "missing.jpg", {}, "does not exist"},
      {"truncated JPEG", dir / "truncated.jpg", {}, "truncated.jpg"},
      {"text file", dir / "notes.txt", {}, "not a known file format"},
      {"text file named .jpg", dir / "notes.jpg", {}, "not a known file format"},
      {"folder", dir.path(), {}, "not a regular file"},
      {"named pipe nobody writes to", fifo, {}, "not a regular file"},
      {"beyond the decode limit", dir / "huge.jpg", {}, "30000x30000"},
      {"language data missing",
       good,
       {.env = {{"TESSDATA_PREFIX", (dir / "none").string()}}},
       "language data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_helper({c.file.string()}, c.options);
    // Refused up front, not after decoding (or waiting for) what it cannot use.
    EXPECT_LT(r.cpu_seconds, 5.0);
    EXPECT_LT(r.wall_seconds, 30.0);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says));
  }
}

// A photo-sized picture full of edges (blocks of random grey, where the text reader finds
// many candidate letters) is read well inside the app's 30-second wait, on one core: the
// helper uses no more processor time than the time it takes, whatever thread limit the
// caller's environment sets. Tesseract's own threads, left unlimited, spin on each other
// and take several times as long.
TEST(VisionOcr, PhotoSizedImageOnOneThread) {
  TempDir dir;
  const auto path = dir / "photo.jpg";
  catalog::ensure_vips();
  vips::VImage::gaussnoise(
      160, 107, vips::VImage::option()->set("mean", 128.0)->set("sigma", 80.0)->set("seed", 1))
      .resize(16, vips::VImage::option()->set("kernel", VIPS_KERNEL_NEAREST))
      .cast(VIPS_FORMAT_UCHAR)
      .extract_area(0, 0, 2560, 1707)
      .write_to_file(path.c_str());
  const std::vector<std::pair<const char*, platform::ProcessOptions>> environments{
      {"no limit set", {.unset_env = {"OMP_THREAD_LIMIT"}}},
      {"limit of 8 set", {.env = {{"OMP_THREAD_LIMIT", "8"}}}},
  };
  for (const auto& [name, options] : environments) {
    SCOPED_TRACE(name);
    auto r = run_helper({path.string()}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const double wall = r.wall_seconds, cpu = r.cpu_seconds;
    RecordProperty(std::string(name) + " wall", std::to_string(wall));
    RecordProperty(std::string(name) + " cpu", std::to_string(cpu));
    EXPECT_LT(cpu, 10.0);
    EXPECT_LE(cpu, wall * 1.15 + 0.2) << "cpu " << cpu << " s, wall " << wall << " s";
    parse_result(r.out);
  }
}

TEST(BoxFractions, PixelBoxToBottomLeftFractions) {
  struct Case {
    const char* name;
    PixelBox box;
    int width, height;
    FractionBox want;
  } cases[] = {
      {"whole image", {0, 0, 200, 100}, 200, 100, {0, 0, 1, 1}},
      {"top-left pixel", {0, 0, 1, 1}, 200, 100, {0, 0.99, 0.005, 0.01}},
      {"bottom-left pixel", {0, 99, 1, 100}, 200, 100, {0, 0, 0.005, 0.01}},
      {"top-right pixel", {199, 0, 200, 1}, 200, 100, {0.995, 0.99, 0.005, 0.01}},
      {"bottom-right pixel", {199, 99, 200, 100}, 200, 100, {0.995, 0, 0.005, 0.01}},
      {"upper left quarter", {0, 0, 100, 50}, 200, 100, {0, 0.5, 0.5, 0.5}},
      {"lower right quarter", {100, 50, 200, 100}, 200, 100, {0.5, 0, 0.5, 0.5}},
      {"inner box", {50, 20, 150, 30}, 200, 100, {0.25, 0.7, 0.5, 0.1}},
      {"reaching past the edges", {-10, -5, 210, 120}, 200, 100, {0, 0, 1, 1}},
      {"one-pixel image", {0, 0, 1, 1}, 1, 1, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FractionBox got = to_bottom_left_fractions(c.box, c.width, c.height);
    EXPECT_NEAR(got.x, c.want.x, 1e-12);
    EXPECT_NEAR(got.y, c.want.y, 1e-12);
    EXPECT_NEAR(got.width, c.want.width, 1e-12);
    EXPECT_NEAR(got.height, c.want.height, 1e-12);
    // Turned back to a top-left origin, the box lands on the pixels it came from.
    if (c.box.left >= 0 && c.box.top >= 0 && c.box.right <= c.width && c.box.bottom <= c.height) {
      EXPECT_NEAR((1 - got.y - got.height) * c.height, c.box.top, 1e-9);
      EXPECT_NEAR(got.x * c.width, c.box.left, 1e-9);
    }
  }
}

TEST(BoxFractions, UprightBoxCarriedBackToTheStoredGrid) {
  // Upright: left 0.1, top 0.2, right 0.4, bottom 0.3 (top-left origin).
  const FractionBox upright{0.1, 0.7, 0.3, 0.1};
  struct Case {
    int orientation;
    FractionBox want;  // bottom-left origin, in the stored image
  } cases[] = {
      {1, {0.1, 0.7, 0.3, 0.1}}, {2, {0.6, 0.7, 0.3, 0.1}}, {3, {0.6, 0.2, 0.3, 0.1}},
      {4, {0.1, 0.2, 0.3, 0.1}}, {5, {0.2, 0.6, 0.1, 0.3}}, {6, {0.2, 0.1, 0.1, 0.3}},
      {7, {0.7, 0.1, 0.1, 0.3}}, {8, {0.7, 0.6, 0.1, 0.3}}, {0, {0.1, 0.7, 0.3, 0.1}},
      {9, {0.1, 0.7, 0.3, 0.1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    const FractionBox got = to_stored_grid(upright, c.orientation);
    EXPECT_NEAR(got.x, c.want.x, 1e-12);
    EXPECT_NEAR(got.y, c.want.y, 1e-12);
    EXPECT_NEAR(got.width, c.want.width, 1e-12);
    EXPECT_NEAR(got.height, c.want.height, 1e-12);
  }
}

}  // namespace
}  // namespace tessary::vision_ocr
