// The text-recognition fallback of the jersey reader: small shell scripts in the helper's
// place for the ways a helper fails, and one run of the real helper on a rendered number.
#include "face/local/vision_fallback.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>

#include <vips/vips8>

#include "catalog/vips_runtime.h"
#include "core/error.h"
#include "jersey_support.h"
#include "platform/process.h"
#include "support/log_capture.h"

namespace tessary::face {
namespace {

using namespace jersey_test;
namespace fs = std::filesystem;
namespace fx = tessary::testing;

// The fixture for read_jersey_numbers with a fallback helper holds four things: the model
// directory, a captured log for kOcrLogTarget, a black 640 × 640 photo, and an image path that
// exists only as a string.
class VisionFallback : public ::testing::Test {
 protected:
  // Only the parent directory is created. The stub helpers compare the image path as text and
  // never open the image.
  VisionFallback() { fs::create_directories(image_.parent_path()); }

  // An executable shell script with `body`.
  fs::path script(const std::string& body, mode_t mode = 0755) {
    // The counter gives each script its own name, so several scripts in one test don't overwrite
    // each other.
    const auto path = models_.dir() / ("helper-" + std::to_string(++scripts_) + ".sh");
    // The temporary stream is flushed and closed at the end of this statement, which is before
    // chmod and before the script runs.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }

  // read_jersey_numbers on a photo in which the detector finds nothing, with `program` as
  // the helper.
  std::vector<NumberRead> read_with(const std::optional<fs::path>& program,
                                    const VisionLimits& limits = {}) {
    // The single candidate scores 0, and the detector stage reports it as 0 candidates, so the
    // helper is tried. Any read other than the reader's "7" therefore came from the helper. A
    // missing program becomes an empty path, which leaves the engine without a helper.
    auto engine = models_.engine(models_.detector({corners(300, 300, 340, 330, 0.0f)}),
                                 models_.reader("7"), program.value_or(fs::path{}));
    return read_jersey_numbers(engine, photo_.view(), image_, limits);
  }

  std::string failure_line(const std::string& message) const {
    // Matches the warning the fallback logs on failure, so tests can look for whole lines.
    return "warning vision_ocr fallback failed for " + image_.string() + ": " + message;
  }

  // models_ is declared before image_ because image_'s initialiser calls models_.dir(), and
  // members are initialised in declaration order.
  Models models_;
  fx::LogCapture log_{kOcrLogTarget};
  // The default fill is black; the stub helpers ignore the pixels.
  Photo photo_{640, 640};
  // Spaces and a dollar sign in the path: it reaches the helper as one argument, no shell.
  fs::path image_ = models_.dir() / "shoot 1" / "photo $7 (a).jpg";
  int scripts_ = 0;
};

std::vector<std::string> texts(const std::vector<NumberRead>& reads) {
  std::vector<std::string> out;
  for (const auto& r : reads) out.push_back(r.text);
  return out;
}

// Each case feeds a different helper output through the same argument checks. A failed check exits
// with 3 or 4, which would be logged as a failure and caught by the no-warning check.
TEST_F(VisionFallback, HelperOutputBecomesReadings) {
  // The helper checks its command line and that its standard input is empty.
  const std::string checks = "[ \"$#\" -eq 1 ] && [ \"$1\" = '" + image_.string() +
                             "' ] || { echo \"bad arguments: $*\" >&2; exit 3; }\n"
                             "[ -z \"$(cat)\" ] || { echo 'input not empty' >&2; exit 4; }\n";
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> texts;
  } cases[] = {
      {"object records",
       R"({"observations":[{"text":"23","confidence":0.9,"x":0.4,"y":0.5,"width":0.1,"height":0.05}],"persons":[]})",
       {"23"}},
      {"records as arrays", R"([[["23",0.9,0.4,0.5,0.1,0.05]],[[0.3,0.2,0.4,0.6]]])", {"23"}},
      {"unknown keys ignored, integers as numbers, whitespace around",
       "\n  {\"observations\":[{\"text\":\"8\",\"confidence\":1,\"x\":0,\"y\":0,\"width\":1,"
       "\"height\":1,\"lang\":\"en\"}],\"persons\":[],\"version\":2}  \n",
       {"8"}},
      {"ordered by confidence, duplicates merged",
       R"({"observations":[{"text":"7","confidence":0.5,"x":0.1,"y":0.5,"width":0.05,"height":0.05},)"
       R"({"text":"9","confidence":0.8,"x":0.6,"y":0.5,"width":0.05,"height":0.05},)"
       R"({"text":"7","confidence":0.6,"x":0.12,"y":0.5,"width":0.05,"height":0.05}],"persons":[]})",
       {"9", "7"}},
      {"numbers beyond the float range saturate",
       R"({"observations":[{"text":"4","confidence":1e300,"x":-1e300,"y":0,"width":1e300,"height":0.1}],"persons":[]})",
       {"4"}},
      {"nothing selectable",
       R"({"observations":[{"text":"GO","confidence":0.9,"x":0,"y":0,"width":1,"height":1}],"persons":[]})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output is placed inside single quotes, so no case may contain a single quote. printf
    // '%s' writes it without a trailing newline.
    auto reads = read_with(script(checks + "printf '%s' '" + c.output + "'"));
    EXPECT_EQ(texts(reads), c.texts);
    // The log accumulates across cases, so this checks that no case so far has logged a warning.
    EXPECT_EQ(log_.text().find("warning"), std::string::npos) << log_.text();
  }
  // Each summary line below comes from a particular case: persons=1 from the array form,
  // text_obs=3 from the duplicate case, and accepted=0 from the non-digit case.
  EXPECT_TRUE(log_.has_line("info yolo returned 0 candidates — trying vision_ocr fallback for " +
                            image_.string()));
  EXPECT_TRUE(log_.has_line("info vision_ocr fallback: persons=1 text_obs=1 accepted=1"));
  EXPECT_TRUE(log_.has_line("info vision_ocr fallback: persons=0 text_obs=3 accepted=3"));
  EXPECT_TRUE(log_.has_line("info vision_ocr fallback: persons=0 text_obs=1 accepted=0"));
}

// The helper's y is measured from the bottom, so the top is 1 − 0.5 − 0.05 = 0.45. The text is
// trimmed, and the confidence 0.25 passes through unchanged.
TEST_F(VisionFallback, ReadingKeepsTheObservationsBoxTurnedToTopLeft) {
  auto reads = read_with(script(
      R"(echo '{"observations":[{"text":" 23 ","confidence":0.25,"x":0.4,"y":0.5,"width":0.1,"height":0.05}],"persons":[]}')"));
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0],
            (NumberRead{"23", 0.25f, 0.4f, static_cast<float>(1 - 0.5 - 0.05), 0.1f, 0.05f}));
}

// Each helper fails in a different way; every read must be empty and the log must hold the exact
// message. A non-zero exit shows as Some(code) with standard error trimmed, and a signal shows as
// None. A byte that is not UTF-8 comes back replaced.
TEST_F(VisionFallback, EveryFailureIsLoggedAndReadsNothing) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;  // after "vision_ocr fallback failed for <image>: "
  } cases[] = {
      {"exit 1 with a message", "printf '  no text model here \\n\\n' >&2; exit 1",
       "vision_ocr exit Some(1): no text model here"},
      {"standard error not UTF-8", "printf 'bad \\377 byte' >&2; exit 2",
       "vision_ocr exit Some(2): bad \xEF\xBF\xBD byte"},
      {"ended by a signal", "echo dying >&2; kill -9 $$", "vision_ocr exit None: dying"},
      {"missing field", "echo '{}'", "parsing vision_ocr JSON: missing field `observations`"},
      {"missing field in a record",
       R"(echo '{"observations":[{"text":"7","x":0,"y":0,"width":1,"height":1}],"persons":[]}')",
       "parsing vision_ocr JSON: missing field `confidence`"},
      {"short array record", R"(echo '{"observations":[["7",0.9,0,0,1]],"persons":[]}')",
       "parsing vision_ocr JSON: invalid length 5, expected struct VisionTextObservation with 6 "
       "elements"},
      {"duplicate field", R"(echo '{"observations":[],"observations":[],"persons":[]}')",
       "parsing vision_ocr JSON: duplicate field `observations`"},
      {"wrong type", R"(echo '{"observations":"23","persons":[]}')",
       "parsing vision_ocr JSON: invalid type: string \"23\", expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(read_with(script(c.body)).empty());
    EXPECT_TRUE(log_.has_line(failure_line(c.message))) << log_.text();
  }
}

// Each body produces output that isn't one JSON document: trailing text, two documents, plain
// text, nothing at all (true), and random bytes.
TEST_F(VisionFallback, UnreadableOutputFailsAsJson) {
  const std::string prefix = failure_line("parsing vision_ocr JSON: ");
  for (const char* body : {
           R"(echo '{"observations":[],"persons":[]} and more')",
           R"(echo '{"observations":[],"persons":[]}{}')",
           "echo 'Segmentation fault'",
           "true",
           "head -c 3000 /dev/urandom",
       }) {
    SCOPED_TRACE(body);
    // Only log text written after this point is searched, so an earlier case's line can't satisfy
    // a later one.
    const auto before = log_.text().size();
    EXPECT_TRUE(read_with(script(body)).empty());
    EXPECT_NE(log_.text().find(prefix, before), std::string::npos) << log_.text();
  }
}

TEST_F(VisionFallback, HungHelperIsKilledAtTheLimit) {
  const auto pid_file = models_.dir() / "helper.pid";
  // exec makes sleep take over the shell's pid, so the pid written to the file is the process that
  // must be killed.
  const auto program = script("echo $$ > '" + pid_file.string() + "'\nexec sleep 600");
  const auto started = std::chrono::steady_clock::now();
  // With a one-second limit, the read must wait at least that long yet finish well before the
  // 600-second sleep ends.
  EXPECT_TRUE(read_with(program, VisionLimits{std::chrono::seconds(1)}).empty());
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_TRUE(log_.has_line(failure_line("vision_ocr timed out after 1 s"))) << log_.text();
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 only tests whether the process exists. ESRCH means the helper was killed and reaped,
  // not merely left as a zombie.
  EXPECT_EQ(::kill(pid, 0), -1) << "the helper is still there";
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(VisionFallback, EndlessOutputIsCutAtTheCap) {
  const auto started = std::chrono::steady_clock::now();
  // yes repeats a valid document forever, so the read must stop at the size cap and log that.
  EXPECT_TRUE(read_with(script("exec yes '{\"observations\":[],\"persons\":[]}'")).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(log_.has_line(failure_line("vision_ocr output too large"))) << log_.text();
  // Under the cap, a large document is still read.
  const auto big = script(
      "printf '{\"observations\":['; i=0; while [ $i -lt 20000 ]; do printf "
      "'{\"text\":\"GO\",\"confidence\":0.5,\"x\":0,\"y\":0,\"width\":1,\"height\":1},'; "
      "i=$((i+1)); done; printf '{\"text\":\"4\",\"confidence\":0.5,\"x\":0,\"y\":0,\"width\":1,"
      "\"height\":1}],\"persons\":[]}'");
  // 20000 records of 63 bytes each, some 1.26 MB in all, are read in full; only the final "4" is a
  // digit text.
  EXPECT_EQ(texts(read_with(big)), std::vector<std::string>{"4"});
}

TEST_F(VisionFallback, HelperThatCannotRun) {
  // This path under the model directory is never created.
  const auto missing = models_.dir() / "binaries" / "mvn-vision-ocr" / "mvn-vision-ocr";
  EXPECT_TRUE(read_with(missing).empty());
  EXPECT_TRUE(log_.has_line(failure_line("vision_ocr sidecar not found at " + missing.string())));

  // With mode 0644 the file exists but can't be executed, so spawning fails with Permission
  // denied.
  const auto not_executable = script("echo '{}'", 0644);
  EXPECT_TRUE(read_with(not_executable).empty());
  EXPECT_TRUE(
      log_.has_line(failure_line("spawning " + not_executable.string() + ": failed to start " +
                                 not_executable.string() + ": Permission denied")))
      << log_.text();
}

// All three calls share one log, so the last check shows that none of them wrote a vision_ocr
// line.
TEST_F(VisionFallback, RunsOnlyWhenTheDetectorStageSucceedsWithNothing) {
  const auto failing = script("echo ran >&2; exit 1");
  // No helper known: nothing to try.
  EXPECT_TRUE(read_with(std::nullopt).empty());
  // The reader read a number: the helper is not asked.
  auto reading = models_.engine(models_.detector({corners(300, 300, 340, 330, 0.9f)}),
                                models_.reader("7"), failing);
  // A score of 0.9 lets the detector find the box and the reader spell 7. The failing helper,
  // which would log "ran" and exit 1, is never started.
  EXPECT_EQ(texts(read_jersey_numbers(reading, photo_.view(), image_)),
            std::vector<std::string>{"7"});
  // The detector stage failed: the call fails, no fallback.
  auto broken = models_.engine(models_.detector_output({1, 8400, 5}, std::vector<float>(42000)),
                               models_.reader("7"), failing);
  // 42000 zeros fill the (1, 8400, 5) shape. The detector stage throws, and the error reaches the
  // caller instead of starting the fallback.
  EXPECT_THROW(read_jersey_numbers(broken, photo_.view(), image_), Error);
  EXPECT_EQ(log_.text().find("vision_ocr"), std::string::npos) << log_.text();
}

// The cases pin the margin around a person: 0.05 to either side is inside and 0.06 is outside,
// 0.04 above is inside, and 0.06 above or below is outside. The widened box is clipped at the
// image edge.
TEST(VisionSelection, KeepsShortDigitTextsOnAPerson) {
  // One person: x 0.4..0.6, top 1 - 0.3 - 0.4 (about 0.3) to about 0.7.
  const VisionPersonRect person{0.4, 0.3, 0.2, 0.4};
  const double top = 1.0 - 0.3 - 0.4;
  // The widened bounds are 0.35 and 0.65 here.
  const double left_bound = std::max(person.x - 0.05, 0.0);
  const double right_bound = std::min(person.x + person.width + 0.05, 1.0);
  // A zero-size observation whose centre is (cx, cy), y measured from the bottom.
  const auto at = [](std::string text, double cx, double cy, float confidence = 0.9f) {
    // Turns a top-left centre into the helper's bottom-origin y, so cy 0.5 stays 0.5 and cy 0.95
    // becomes 0.05.
    return VisionTextObservation{std::move(text), confidence, cx, 1.0 - cy, 0.0, 0.0};
  };
  // The vertical midpoint of the person: 0.3 + 0.2 = 0.5.
  const double mid = top + 0.2;
  struct Case {
    const char* name;
    std::vector<VisionPersonRect> persons;
    std::vector<VisionTextObservation> observations;
    std::vector<std::string> texts;
  } cases[] = {
      {"0.05 left of the person: inside", {person}, {at("7", left_bound, mid)}, {"7"}},
      {"0.06 left of the person: outside", {person}, {at("7", person.x - 0.06, mid)}, {}},
      {"0.05 right of the person: inside", {person}, {at("7", right_bound, mid)}, {"7"}},
      {"0.06 right of the person: outside", {person}, {at("7", 0.66, mid)}, {}},
      {"0.04 above: inside", {person}, {at("7", 0.5, top - 0.04)}, {"7"}},
      {"0.06 above: outside", {person}, {at("7", 0.5, top - 0.06)}, {}},
      {"0.06 below: outside", {person}, {at("7", 0.5, top + 0.4 + 0.06)}, {}},
      {"on the second person", {person, {0.0, 0.0, 0.1, 0.1}}, {at("3", 0.05, 0.95)}, {"3"}},
      {"widened box ends at the image edge", {{0.97, 0.0, 0.03, 1.0}}, {at("5", 1.01, 0.5)}, {}},
      {"the image edge itself is inside", {{0.97, 0.0, 0.03, 1.0}}, {at("5", 1.0, 0.5)}, {"5"}},
      {"no persons: every digit text", {}, {at("1", 0.0, 0.0), at("22", 0.99, 0.99)}, {"1", "22"}},
      {"a low confidence on a person is read", {person}, {at("9", 0.5, mid, 0.1f)}, {"9"}},
      {"trimmed and leading zeros kept",
       {},
       {at(" 7 ", 0.5, 0.5), at("007", 0.5, 0.5),
        at("\xC2\xA0"
           "12\n",
           0.5, 0.5)},
       {"7", "007", "12"}},
      {"not numbers",
       {},
       {at("1234", 0.5, 0.5), at("12a", 0.5, 0.5), at("1 2", 0.5, 0.5), at("", 0.5, 0.5),
        at("  ", 0.5, 0.5), at("-1", 0.5, 0.5), at("\xD9\xA3", 0.5, 0.5)},
       {}},
  };
  // Texts of one to three digits are kept, including leading zeros, after trimming. Four digits, a
  // sign, inner spaces, letters, blank text and a non-ASCII character are rejected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(select_jersey_numbers({c.observations, c.persons})), c.texts);
  }
}

TEST(VisionSelection, BoxesTurnToTopLeftOrigin) {
  struct Case {
    double y, height;
    float top;
  } cases[] = {{0.90, 0.05, 0.05f}, {0.98, 0.05, 0.0f}, {0.0, 1.0, 0.0f}, {-0.5, 0.2, 1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.y);
    auto reads = select_jersey_numbers({{{"4", 0.5f, 0.25, c.y, 0.5, c.height}}, {}});
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_FLOAT_EQ(reads[0].y, c.top);
    EXPECT_EQ(reads[0].x, 0.25f);
    EXPECT_EQ(reads[0].w, 0.5f);
    EXPECT_FLOAT_EQ(reads[0].h, static_cast<float>(c.height));
  }
}

// A white photo with `text` rendered in black, its ink's top-left corner at (left, top).
void write_number_photo(const fs::path& path, const std::string& text, int width, int height,
                        int left, int top) {
  // The text is rendered to a PNG beside the target, named after the target's stem.
  const auto rendered = path.parent_path() / (path.stem().string() + "-text.png");
  // Rendered by the command-line tool: the font library's caches stay out of the test's
  // leak checker.
  auto r = platform::run_process(
      {"vips", "text", rendered.string(), text, "--font", "DejaVu Sans Bold", "--dpi", "1200"}, {},
      {}, std::chrono::seconds(60));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  catalog::ensure_vips();
  vips::VImage mask = vips::VImage::new_from_file(rendered.c_str());
  int ink_top = 0, ink_width = 0, ink_height = 0;
  // vips text draws bright ink on a zero background. find_trim with background 0 gives the ink's
  // bounding box, so the placement counts from the first inked pixel rather than from the
  // renderer's padding.
  const int ink_left =
      mask.find_trim(&ink_top, &ink_width, &ink_height,
                     vips::VImage::option()->set("background", std::vector<double>{0}));
  // Cuts the mask to the ink, then pads it to width × height with the ink's top-left corner at
  // (left, top).
  mask =
      mask.extract_area(ink_left, ink_top, ink_width, ink_height).embed(left, top, width, height);
  // Inverts the mask: ink at 255 becomes black 0, and the zero padding becomes white 255.
  vips::VImage grey = mask.linear(-1.0, 255.0).cast(VIPS_FORMAT_UCHAR);
  // Three copies of the one band make RGB, and the file type follows the path's extension.
  grey.bandjoin(grey).bandjoin(grey).write_to_file(path.c_str());
}

TEST_F(VisionFallback, RealHelperReadsARenderedNumber) {
  const auto helper =
      fs::path(TESSARY_BINARY_DIR) / "binaries" / "mvn-vision-ocr" / "mvn-vision-ocr";
  // The real helper must already be built in the binary tree; without it this test fails rather
  // than being skipped.
  ASSERT_TRUE(fs::exists(helper)) << helper;
  const auto path = models_.dir() / "number.jpg";
  // The ink starts at x 420 of 1200 and y 300 of 900, so the read box should begin near (0.35,
  // 0.333).
  write_number_photo(path, "23", 1200, 900, 420, 300);

  vips::VImage decoded = vips::VImage::new_from_file(path.c_str());
  ASSERT_EQ(decoded.bands(), 3);
  std::size_t size = 0;
  // These are packed 8-bit RGB bytes, the layout Photo uses. The copy is capped at the smaller of
  // the two sizes, and the buffer is freed with g_free because libvips allocated it.
  void* bytes = decoded.write_to_memory(&size);
  Photo photo(static_cast<std::uint32_t>(decoded.width()),
              static_cast<std::uint32_t>(decoded.height()));
  std::memcpy(photo.pixels.data(), bytes, std::min(size, photo.pixels.size()));
  g_free(bytes);

  // The zero-score detector forces the fallback, so "23" can only come from the helper.
  auto engine = models_.engine(models_.detector({corners(300, 300, 340, 330, 0.0f)}),
                               models_.reader("7"), helper);
  auto reads = read_jersey_numbers(engine, photo.view(), path);
  ASSERT_EQ(texts(reads), std::vector<std::string>{"23"}) << log_.text();
  // The box lies over the ink: from x 420 of 1200, y 300 of 900.
  EXPECT_NEAR(reads[0].x, 420.0 / 1200, 0.03);
  EXPECT_NEAR(reads[0].y, 300.0 / 900, 0.03);
  EXPECT_GT(reads[0].confidence, 0.5f);
}

}  // namespace
}  // namespace tessary::face
