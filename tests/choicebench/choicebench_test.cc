// The real choicebench binary on eval files and photos written by the tests.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vips/vips8>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

// posix_spawn in run_with_stdout passes the test's own environment to the child.
extern char** environ;

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// The CSV's first line. Every run that gets past argument and open checks prints it, even for an
// empty file.
const std::string kHeader = "row_id,image,gt_sid,predicted_sid,correct,n_cands_with_clusters\n";

// The exit status and both captured output streams of one run.
struct BenchRun {
  int status;
  std::string out, err;
};

// The working directory is set so that relative image paths in an eval file resolve inside the
// test's folder. A run must finish within 60 s and must not die from a signal.
BenchRun choicebench(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv{CHOICEBENCH_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions opts;
  opts.cwd = cwd;
  auto r = platform::run_process(argv, opts, {}, std::chrono::seconds(60));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, 0);
  return {r.exit_code, r.out, r.err};
}

// Binary mode writes the bytes exactly, with no newline translation, so CR bytes and invalid UTF-8
// reach the file unchanged.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A 40×40 photo: the left half (columns 0–19) one kit colour, the right half another; or,
// with `split_rows`, the top half and the bottom half. Saved by extension (JPEG at quality
// 95, PNG, lossless WebP), optionally with an orientation tag.
constexpr std::uint8_t kRed[3] = {200, 40, 40};
// These 3-byte values are copied straight into the interleaved RGB buffer.
constexpr std::uint8_t kBlue[3] = {40, 40, 200};

// VIPS_INIT runs once per process through the static. Each pixel takes 3 bytes at index (y*40 +
// x)*3, and "first" picks red for x < 20, or for y < 20 with split_rows.
void write_photo(const fs::path& path, bool split_rows = false, int orientation = 0) {
  static const bool started = VIPS_INIT("test_choicebench") == 0;
  ASSERT_TRUE(started);
  std::vector<std::uint8_t> px(40 * 40 * 3);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) {
      const bool first = split_rows ? y < 20 : x < 20;
      std::copy_n(first ? kRed : kBlue, 3, &px[(y * 40 + x) * 3]);
    }
  }
  vips::VImage img =
      vips::VImage::new_from_memory(px.data(), px.size(), 40, 40, 3, VIPS_FORMAT_UCHAR);
  // The image is tagged sRGB so that each saver writes it as colour RGB.
  img = img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // Only the metadata tag is set; the stored pixels keep their orientation.
  if (orientation) img.set("orientation", orientation);
  const std::string ext = path.extension().string();
  // The extension picks the saver, checked against two spellings for JPEG. Any other extension,
  // .webp included, is saved as lossless WebP.
  if (ext == ".jpg" || ext == ".JPG") {
    img.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 95));
  } else if (ext == ".png") {
    img.pngsave(path.c_str());
  } else {
    img.webpsave(path.c_str(), vips::VImage::option()->set("lossless", true));
  }
}

// Candidates: subject 1 of team 10 in red, subject 2 of team 20 in blue.
const std::string kTwoTeams = R"([{"sid":1,"category_id":10,"clusters":[[13117480,30]]},)"
                              R"({"sid":2,"category_id":20,"clusters":[[2631880,30]]}])";
// Boxes whose grown regions fall inside the left (red) and the right (blue) half.
const std::string kLeft = "[0.125,0.25,0.125,0.5]";
const std::string kRight = "[0.75,0.25,0.125,0.5]";

// id and image are inserted without JSON escaping, so they must hold no quote or backslash. The
// fields come out in the order row_id, image_path, bbox_norm, ground_truth_sid, candidates.
std::string row(const std::string& id, const std::string& image, const std::string& box, int gt,
                const std::string& cands = kTwoTeams) {
  return R"({"row_id":")" + id + R"(","image_path":")" + image + R"(","bbox_norm":)" + box +
         R"(,"ground_truth_sid":)" + std::to_string(gt) + R"(,"candidates":)" + cands + "}";
}

// Too few or too many arguments give the usage text. "--help" counts as an argument, and alone it
// is taken as a file name, so it fails to open. Every case exits 2 with empty standard output.
TEST(Choicebench, UsageAndOpenErrorsExitTwoWithNothingOnStandardOutput) {
  TempDir dir;
  write_file(dir / "a.jsonl", "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "usage: choicebench <eval.jsonl>\n"},
      {{"a.jsonl", "b.jsonl"}, "usage: choicebench <eval.jsonl>\n"},
      {{"--help", "a.jsonl"}, "usage: choicebench <eval.jsonl>\n"},
      {{"missing.jsonl"}, "choicebench: cannot open missing.jsonl: No such file or directory\n"},
      {{"--help"}, "choicebench: cannot open --help: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const BenchRun r = choicebench(c.args, dir.path());
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

// With no rows, the blank line and the totals follow the header, and no percentage line is
// printed.
TEST(Choicebench, EmptyFileGivesHeaderAndZeroTotalsOnly) {
  TempDir dir;
  write_file(dir / "empty.jsonl", "");
  const BenchRun r = choicebench({"empty.jsonl"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeader + "\n# total=0 correct=0 no_pick=0 wrong=0\n");
  EXPECT_EQ(r.err, "");
}

TEST(Choicebench, GoldenRunOverJpegPngAndWebp) {
  TempDir dir;
  write_photo(dir / "kit.jpg");
  write_photo(dir / "kit.png");
  write_photo(dir / "kit.webp");
  write_photo(dir / "KIT.JPG");
  const std::string red_only = R"([{"sid":1,"category_id":10,"clusters":[[13117480,30]]}])";
  const std::string emptied = R"([{"sid":1,"category_id":10,"clusters":[[13117480,30]]},)"
                              R"({"sid":2,"category_id":10,"clusters":[]}])";
  const std::string lines[] = {
      "# kit colours of the home and away teams",                                        // 0
      "",                                                                                // 1
      row("jpg-red", "kit.jpg", kLeft, 1),                                               // 2
      " \t  ",                                                                           // 3
      R"(["png-blue","kit.png",)" + kRight + ",2," + kTwoTeams + "]\r",                  // 4: CRLF
      row("webp-wrong", "kit.webp", kLeft, 2),                                           // 5
      row("upper-case", "KIT.JPG", kRight, 2),                                           // 6
      row("a,b", "kit.png", kLeft, 1, red_only),                                         // 7
      row("none", "kit.png", kLeft, 1, "[]"),                                            // 8
      row("emptied", "kit.png", kLeft, 1, emptied),                                      // 9
      R"({"row_id":"m","image_path":"kit.png","bbox_norm":[0,0,1,1],"candidates":[]})",  // 10
      R"({"row_id":"d","row_id":"e"})",                                                  // 11
      row("gif", "kit.gif", kLeft, 1),                                                   // 12
      row("heic", "kit.heic", kLeft, 1),                                                 // 13
      row("bare", "kit", kLeft, 1),                                                      // 14
      "{\"row_id\":\"\xff\"}",                                                           // 15
      "\xe3\x80\x80  # an indented comment",                                             // 16
      "\xc2\xa0" + row("nbsp", "kit.webp", kRight, 2) + "\xe2\x80\x83",                  // 17
  };
  // The last row has no line feed after it and is still read.
  std::string file;
  for (const std::string& l : lines) file += l + "\n";
  file += row("last", "kit.jpg", kRight, 1, red_only);  // 18: no line feed at the end
  write_file(dir / "eval.jsonl", file);

  const BenchRun r = choicebench({"eval.jsonl"}, dir.path());
  EXPECT_EQ(r.status, 0);
  // correct 4, no_pick 4 (a,b; none; emptied; last), wrong 1, total 9. So accuracy = 4/9 = 44.4%,
  // pick_rate = 5/9 = 55.6% and precision = 4/5 = 80.0%. Rows on stderr count in none of these.
  EXPECT_EQ(r.out, kHeader +
                       "jpg-red,kit.jpg,1,1,true,2\n"
                       "png-blue,kit.png,2,2,true,2\n"
                       "webp-wrong,kit.webp,2,1,false,2\n"
                       "upper-case,KIT.JPG,2,2,true,2\n"
                       "a,b,kit.png,1,,false,1\n"
                       "none,kit.png,1,,false,0\n"
                       "emptied,kit.png,1,,false,1\n"
                       "nbsp,kit.webp,2,2,true,2\n"
                       "last,kit.jpg,1,,false,1\n"
                       "\n"
                       "# total=9 correct=4 no_pick=4 wrong=1\n"
                       "# accuracy=44.4%  pick_rate=55.6%  precision_when_picked=80.0%\n");
  // Errors appear in file order, each naming the 0-based line, and the run continues after each
  // one. The image format is judged from the file name: gif and heic are refused and a name with
  // no extension is undetermined.
  EXPECT_EQ(r.err,
            "choicebench: parse error at line 10: missing field `ground_truth_sid` at line 1 "
            "column 75\n"
            "choicebench: parse error at line 11: duplicate field `row_id` at line 1 column 22\n"
            "choicebench: cannot decode kit.gif: the image format \"gif\" is not supported\n"
            "choicebench: cannot decode kit.heic: the image format \"heic\" is not supported\n"
            "choicebench: cannot decode kit: the image format could not be determined from the "
            "file name\n"
            "choicebench: read error at line 15: stream did not contain valid UTF-8\n");
}

// Each line is read as its own JSON text, so the column is within that line and the reported line
// is the case's index. The array form of a row takes 5 elements, a candidate 3 and a cluster 2.
// ground_truth_sid must be an integer that fits i64: -0 and 1.5 are refused. A leading byte-order
// mark is not skipped.
TEST(Choicebench, ReaderMessagesNameWhatWasExpectedAndWhere) {
  TempDir dir;
  const std::string box = "[0,0,1,1]";
  struct Case {
    std::string line, message;
  };
  const Case cases[] = {
      {R"({"row_id":"r","image_path":"p","bbox_norm":[0,0,1,1],"ground_truth_sid":1})",
       "missing field `candidates` at line 1 column 74"},
      {R"({"row_id":"r","candidates":[{"sid":1,"sid":2}]})",
       "duplicate field `sid` at line 1 column 42"},
      {R"({"row_id":"r","candidates":[{"sid":1,"clusters":[]}  ]})",
       "missing field `category_id` at line 1 column 51"},
      {R"(["r","p",[0,0,1,1],1])",
       "invalid length 4, expected struct EvalRow with 5 elements at "
       "line 1 column 21"},
      {R"(["r","p",[0,0,1,1],1,[],5])",
       "invalid length 6, expected struct EvalRow with 5 elements at line 1 column 26"},
      {R"(["r","p","box",1,[]])",
       "invalid type: string \"box\", expected an array of length 4 at line 1 column 14"},
      {R"(["r","p",[0,0,1],1,[]])",
       "invalid length 3, expected an array of length 4 at line 1 column 16"},
      {R"(["r","p",[0,0,1,1],1,[[1,2,[[1,2,3]]]]])",
       "invalid length 3, expected a tuple of size 2 at line 1 column 35"},
      {R"(["r","p",[0,0,1,1],1,[7]])",
       "invalid type: integer `7`, expected struct EvalCandidate at line 1 column 23"},
      {R"(["r","p",[0,0,1,1],1,[[1,2]]])",
       "invalid length 2, expected struct EvalCandidate with 3 elements at line 1 column 27"},
      {R"(["r","p",[0,0,1,1],1,{}])", "invalid type: map, expected a sequence at line 1 column 21"},
      {R"(["r","p",[0,0,1,1],9223372036854775808,[]])",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 38"},
      {R"(["r","p",[0,0,1,1],1.5,[]])",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 22"},
      {R"(["r","p",[0,0,1,1],-0,[]])",
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 21"},
      {R"(["r","p",[0,"a",1,1],1,[]])",
       "invalid type: string \"a\", expected f64 at line 1 column 15"},
      {R"(["r",5,[0,0,1,1],1,[]])",
       "invalid type: integer `5`, expected path string at line 1 "
       "column 6"},
      {R"({"row_id":null})", "invalid type: null, expected a string at line 1 column 14"},
      {"5", "invalid type: integer `5`, expected struct EvalRow at line 1 column 1"},
      {R"(["r","p",[0,0,1,1],1,[]] x)", "trailing characters at line 1 column 26"},
      {R"({"row_id":)", "EOF while parsing a value at line 1 column 10"},
      {R"({"row_id":"r",})", "trailing comma at line 1 column 15"},
      {"\xef\xbb\xbf[]", "expected value at line 1 column 1"},
  };
  std::string file;
  std::string want;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    file += cases[i].line + "\n";
    want +=
        "choicebench: parse error at line " + std::to_string(i) + ": " + cases[i].message + "\n";
  }
  write_file(dir / "bad.jsonl", file);
  const BenchRun r = choicebench({"bad.jsonl"}, dir.path());
  // No line yields a row, so the totals are all zero and the exit status is still 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeader + "\n# total=0 correct=0 no_pick=0 wrong=0\n");
  EXPECT_EQ(r.err, want);
}

TEST(Choicebench, MalformedUtf8IsAReadErrorAndTheRunGoesOn) {
  TempDir dir;
  write_photo(dir / "kit.png");
  const std::string bad[] = {
      "\xc0\xaf",          // overlong form of '/'
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xe2\x82",          // cut short
      "\x80",              // a lone continuation byte
  };
  std::string file, want;
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    file += "{\"row_id\":\"" + bad[i] + "\"}\n";
    want += "choicebench: read error at line " + std::to_string(i) +
            ": stream did not contain valid UTF-8\n";
  }
  // Well-formed multi-byte text passes through to the CSV unchanged.
  file += row("\xf0\x9f\x98\x80 caf\xc3\xa9", "kit.png", kLeft, 1) + "\n";
  write_file(dir / "eval.jsonl", file);
  const BenchRun r = choicebench({"eval.jsonl"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, want);
  EXPECT_TRUE(r.out.starts_with(kHeader + "\xf0\x9f\x98\x80 caf\xc3\xa9,kit.png,1,1,true,2\n"))
      << r.out;
}

// Unknown keys are skipped whatever their value. The escaped key spells row_id. A number too large
// for a double in an unknown key does no harm. A candidate may be an array (sid, category_id,
// clusters) or an object with its keys in any order.
TEST(Choicebench, ArrayFormsUnknownKeysAndEscapesAreRead) {
  TempDir dir;
  write_photo(dir / "kit.png");
  // Unknown keys (with nested values) are skipped; keys may be escaped; the candidate and the
  // cluster may take array form; integers are accepted in the box.
  const std::string line =
      R"({"note":{"a":[1,{"b":[]}],"c":"x"},"row\u005fid":"esc","image_path":"kit.png",)"
      R"("bbox_norm":[0.125,0.25,0.125,0.5],"ground_truth_sid":1,"extra":[1e999999999, -0.5],)"
      R"("candidates":[[1,10,[[13117480,30]]],{"clusters":[[2631880,30]],"category_id":20,"sid":2}]})";
  write_file(dir / "forms.jsonl", line + "\n");
  const BenchRun r = choicebench({"forms.jsonl"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeader +
                       "esc,kit.png,1,1,true,2\n\n# total=1 correct=1 no_pick=0 wrong=0\n"
                       "# accuracy=100.0%  pick_rate=100.0%  precision_when_picked=100.0%\n");
  EXPECT_EQ(r.err, "");
}

// 1/16 is exactly 6.25%, and rounding half to even gives 6.2. 2/3 gives 66.7. With no picks,
// precision_when_picked prints 0.0, not an error. Two wrong picks give pick_rate 100.0 and
// precision 0.0.
TEST(Choicebench, SummaryPercentagesRoundHalfToEven) {
  TempDir dir;
  write_photo(dir / "kit.png");
  struct Case {
    int correct, wrong, no_pick;
    std::string line;
  };
  const Case cases[] = {
      {1, 0, 15, "# accuracy=6.2%  pick_rate=6.2%  precision_when_picked=100.0%\n"},
      {2, 1, 0, "# accuracy=66.7%  pick_rate=100.0%  precision_when_picked=66.7%\n"},
      {0, 0, 3, "# accuracy=0.0%  pick_rate=0.0%  precision_when_picked=0.0%\n"},
      {0, 2, 0, "# accuracy=0.0%  pick_rate=100.0%  precision_when_picked=0.0%\n"},
  };
  for (const Case& c : cases) {
    std::string file;
    // Each 'w' row uses the left (red) box with ground truth 2, so the pick of 1 is wrong.
    for (int i = 0; i < c.correct; ++i) file += row("c", "kit.png", kLeft, 1) + "\n";
    for (int i = 0; i < c.wrong; ++i) file += row("w", "kit.png", kLeft, 2) + "\n";
    for (int i = 0; i < c.no_pick; ++i) file += row("n", "kit.png", kLeft, 1, "[]") + "\n";
    write_file(dir / "eval.jsonl", file);
    const BenchRun r = choicebench({"eval.jsonl"}, dir.path());
    EXPECT_EQ(r.status, 0);
    const std::string totals = "# total=" + std::to_string(c.correct + c.wrong + c.no_pick) +
                               " correct=" + std::to_string(c.correct) +
                               " no_pick=" + std::to_string(c.no_pick) +
                               " wrong=" + std::to_string(c.wrong) + "\n";
    // The blank line before the totals anchors the match to the summary block.
    EXPECT_TRUE(r.out.ends_with("\n\n" + totals + c.line)) << r.out;
  }
}

// cut.jpg holds half of a JPEG. jpeg-inside.png is opened as PNG because of its name, and
// gone.webp does not exist. Each is skipped with a message and counted in no total, so only the ok
// row counts.
TEST(Choicebench, UndecodablePhotosAreSkippedWithTheDecoderMessage) {
  TempDir dir;
  write_photo(dir / "kit.jpg");
  write_photo(dir / "kit.png");
  const std::string jpeg = read_file(dir / "kit.jpg");
  write_file(dir / "cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  fs::copy_file(dir / "kit.jpg", dir / "jpeg-inside.png");  // the content is not sniffed
  write_file(dir / "eval.jsonl", row("cut", "cut.jpg", kLeft, 1) + "\n" +
                                     row("sniff", "jpeg-inside.png", kLeft, 1) + "\n" +
                                     row("gone", "gone.webp", kLeft, 1) + "\n" +
                                     row("ok", "kit.png", kLeft, 1) + "\n");
  const BenchRun r = choicebench({"eval.jsonl"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeader +
                       "ok,kit.png,1,1,true,2\n\n# total=1 correct=1 no_pick=0 wrong=0\n"
                       "# accuracy=100.0%  pick_rate=100.0%  precision_when_picked=100.0%\n");
  std::istringstream err(r.err);
  std::string line;
  for (const char* image : {"cut.jpg", "jpeg-inside.png", "gone.webp"}) {
    ASSERT_TRUE(std::getline(err, line)) << r.err;
    const std::string prefix = std::string("choicebench: cannot decode ") + image + ": ";
    // Only the prefix and a non-empty decoder message are checked, because the message text comes
    // from the image library.
    EXPECT_TRUE(line.starts_with(prefix) && line.size() > prefix.size()) << line;
  }
  EXPECT_FALSE(std::getline(err, line)) << r.err;
}

TEST(Choicebench, OrientationTagIsNotApplied) {
  // Stored: top half red, bottom half blue. Turned upright by the tag (90° clockwise), the
  // top-left corner would be blue; the stored grid has red there.
  TempDir dir;
  // Orientation 6 is stored only as a tag. The box lies near the top-left corner, which is red in
  // the stored pixels, so a pick of 1 shows the tag was not applied.
  write_photo(dir / "turned.jpg", /*split_rows=*/true, /*orientation=*/6);
  // This confirms that the tag survived the save, so the test is not passing because no tag was
  // written.
  ASSERT_EQ(vips::VImage::new_from_file((dir / "turned.jpg").c_str()).get_int("orientation"), 6);
  write_file(dir / "eval.jsonl", row("t", "turned.jpg", "[0.0625,0.125,0.125,0.125]", 1) + "\n");
  const BenchRun r = choicebench({"eval.jsonl"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with(kHeader + "t,turned.jpg,1,1,true,2\n")) << r.out << r.err;
}

TEST(Choicebench, DirectoryArgumentReportsOnceAndEnds) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  const BenchRun r = choicebench({"folder"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeader + "\n# total=0 correct=0 no_pick=0 wrong=0\n");
  EXPECT_EQ(r.err, "choicebench: read error at line 0: Is a directory\n");
}

// Runs choicebench with standard output on `out_fd` and standard error into a file.
int run_with_stdout(int out_fd, const fs::path& cwd, const fs::path& err_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::string prog = CHOICEBENCH_PATH, arg = "eval.jsonl";
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid;
  const int rc = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every write to standard output fails here, yet the exit status stays 0 and standard error still
// carries the decode message for kit.gif. This shows the rows after a failed write are still
// processed.
TEST(Choicebench, FailedWritesToStandardOutputAreIgnored) {
  TempDir dir;
  write_photo(dir / "kit.png");
  write_file(dir / "eval.jsonl", row("ok", "kit.png", kLeft, 1) + "\n" +
                                     row("gif", "kit.gif", kLeft, 1) + "\n" +
                                     row("ok2", "kit.png", kRight, 2) + "\n");
  const std::string want_err =
      "choicebench: cannot decode kit.gif: the image format \"gif\" is not supported\n";
  {  // a full device
    // Writes to /dev/full fail because the device reports no space.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    EXPECT_EQ(run_with_stdout(full, dir.path(), dir / "err.txt"), 0);
    ::close(full);
    EXPECT_EQ(read_file(dir / "err.txt"), want_err);
  }
  {  // a pipe whose reader has gone
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    EXPECT_EQ(run_with_stdout(fds[1], dir.path(), dir / "err.txt"), 0);
    ::close(fds[1]);
    EXPECT_EQ(read_file(dir / "err.txt"), want_err);
  }
}

}  // namespace
}  // namespace tessary::testing
