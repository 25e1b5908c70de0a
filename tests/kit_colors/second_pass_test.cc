// The second pass over 'ocr_only' groups the tests insert, on a photo the test writes whose
// shirt regions wear two kit colours (and a skin-toned patch), with clusters built from
// seeded samples.
#include "processing/second_pass.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <vips/vips8>

#include "app_state.h"
#include "catalog/vips_runtime.h"
#include "core/events.h"
#include "core/task_pools.h"
#include "kit_colors/kit_fixture.h"
#include "support/log_capture.h"

namespace tessary::testing {
namespace {

// The pitch's pure red and blue pixels fall in these bins, so a sample taken from a shirt region
// matches the learned colour exactly. The log prints them as #f80808 and #0808f8.
constexpr std::int64_t kRed = 0xF80808;   // bin centre of (255, 0, 0)
constexpr std::int64_t kBlue = 0x0808F8;  // bin centre of (0, 0, 255)

// Splits on '\n' and drops the newlines. A trailing newline does not add an empty last element, so
// the count equals the number of log lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// 300 × 100: red shirts left of x = 100, blue ones up to x = 200, skin tone beyond.
void write_pitch(const std::filesystem::path& path) {
  // vips must be started before any image is built.
  catalog::ensure_vips();
  // Adding a three-element constant to a black three-band image sets each band, giving a uniform
  // colour.
  auto solid = [](std::vector<double> rgb) {
    return vips::VImage::black(300, 100, vips::VImage::option()->set("bands", 3)) + rgb;
  };
  // Band 0 of xyz holds each pixel's x coordinate. The nested ifthenelse picks red, blue or skin
  // by that x, and the cast makes the PNG 8-bit.
  vips::VImage x = vips::VImage::xyz(300, 100)[0];
  (x < 100)
      .ifthenelse(solid({255, 0, 0}),
                  (x < 200).ifthenelse(solid({0, 0, 255}), solid({180, 150, 130})))
      .cast(VIPS_FORMAT_UCHAR)
      .write_to_file(path.c_str());
}

// Box positions (x, y, w, h) whose widened regions fall on each part of the pitch.
struct Box {
  double x, y, w, h;
};
// The four boxes differ only in x, so each test chooses the colour band a detection falls on and
// nothing else.
constexpr Box kOnRed{0.1, 0.3, 0.05, 0.2};
constexpr Box kOnBlue{0.45, 0.3, 0.05, 0.2};
constexpr Box kOnSkin{0.8, 0.3, 0.05, 0.2};
constexpr Box kOffImage{1.5, 0.3, 0.05, 0.2};

// Fixture in which A and D wear Reds, B wears Blues and C has no category. Two jobs exist, and
// only run_job is passed to the pass.
class SecondPass : public KitDb {
 protected:
  void SetUp() override {
    const auto o = org();
    reds = category(o, "Reds");
    blues = category(o, "Blues");
    a = subject(o, "A", reds);
    b = subject(o, "B", blues);
    c = subject(o, "C", std::nullopt);
    d = subject(o, "D", reds);
    run_job = job(o, "J1");
    other_job = job(o, "J2");
    pitch = (files / "pitch.png").string();
    write_pitch(pitch);
    // C is left out of the map, which makes it the candidate reported under no-clusters.
    categories = {{a, reds}, {b, blues}, {d, reds}};
  }
  // Reds samples keep the default "auto_approved" source and Blues use "confirmed". Both sources
  // yield clusters, unlike the "ocr_only" samples seeded in
  // EndsEarlyWithoutClustersOrWithoutGroups.
  void learn_kits() {
    samples(reds, kRed, 25);
    samples(blues, kBlue, 25, "confirmed");
  }
  std::int64_t ocr(std::int64_t photo_id, const std::string& number,
                   std::optional<std::int64_t> subject_id, Box box = kOnRed) {
    return detection(photo_id, "ocr_only", number, subject_id, box.x, box.y, box.w, box.h);
  }
  // Every detection id in id order across both jobs, so rows that survive from other_job are
  // checked too.
  std::vector<std::int64_t> remaining() {
    auto w = pool().writer();
    SQLite::Statement q(*w, "SELECT id FROM face_detections ORDER BY id");
    std::vector<std::int64_t> ids;
    while (q.executeStep()) ids.push_back(q.getColumn(0).getInt64());
    return ids;
  }
  processing::SecondPassSummary run() {
    return processing::run_second_pass(app, pool(), run_job, categories);
  }

  TempDir files;
  RecordingEventSink events;
  TaskPools pools{1, 1};
  // Declared after events and pools, which it is built from.
  AppState app{events, pools};
  std::int64_t reds = 0, blues = 0, a = 0, b = 0, c = 0, d = 0, run_job = 0, other_job = 0;
  std::string pitch;
  face::CategoryMap categories;
};

// Eight groups are counted: jerseys 3 to 9 on p1 plus jersey 7 on the broken photo. other_job's
// rows and the "auto" row are not part of any group. Only jerseys 7 and 9 delete rows. Jersey 4
// picks A, but since both rows belong to A nothing is deleted.
TEST_F(SecondPass, CollapsesClearPicksAndLeavesEveryOtherGroup) {
  learn_kits();
  const auto p1 = photo(run_job, pitch);
  const auto three_a = ocr(p1, "3", a);  // its partner has no subject: a group of one
  ocr(p1, "3", std::nullopt);
  const auto four_a1 = ocr(p1, "4", a);  // the same subject twice: a pick deletes nothing
  const auto four_a2 = ocr(p1, "4", a);
  const auto five_a = ocr(p1, "5", a);  // C has no category
  const auto five_c = ocr(p1, "5", c);
  const auto six_a = ocr(p1, "6", a, kOffImage);
  const auto six_b = ocr(p1, "6", b, kOffImage);
  const auto seven_a = ocr(p1, "7", a);
  const auto seven_b = ocr(p1, "7", b);
  const auto seven_auto = detection(p1, "auto", "7", c);  // not an OCR-only row
  const auto eight_a = ocr(p1, "8", a, kOnSkin);
  const auto eight_b = ocr(p1, "8", b, kOnSkin);
  const auto nine_a = ocr(p1, "9", a, kOnBlue);
  const auto nine_b = ocr(p1, "9", b, kOnBlue);
  const auto nine_d = ocr(p1, "9", d, kOnBlue);
  const std::string broken = (files / "broken.jpg").string();
  std::ofstream(broken) << "not a picture";
  const auto p2 = photo(run_job, broken);
  const auto p2_a = ocr(p2, "7", a);
  const auto p2_b = ocr(p2, "7", b);
  const auto elsewhere = photo(other_job, pitch);
  const auto other_a = ocr(elsewhere, "7", a);
  const auto other_b = ocr(elsewhere, "7", b);

  LogCapture log(processing::kDetectLogTarget);
  const auto summary = run();
  EXPECT_EQ(summary.groups, 8u);
  EXPECT_EQ(summary.collapsed, 2u);

  const std::string on_red = "jersey at (0.10,0.30)";
  const std::string red_a = fmt::format("sid={}/cat={} d=0", a, reds);
  // Log lines appear in group order. Jersey 6, whose boxes lie off the image, writes no line. A
  // pick only adds a "collapsed" line when it deleted rows.
  const std::vector<std::string> want = {
      fmt::format("info ocr only color [no-pick]: {} winner=sid {} d=0 — only one candidate has "
                  "clusters · sampled=#f80808 {}",
                  on_red, a, red_a),
      fmt::format("info ocr only color [PICK]: {} → subject {} (winner d=0, runner d=0, "
                  "ratio=nan, margin=0) · sampled=#f80808 {} | {}",
                  on_red, a, red_a, red_a),
      fmt::format("info ocr only color [no-pick]: {} winner=sid {} d=0 — only one candidate has "
                  "clusters · sampled=#f80808 {} | no-clusters=[{}]",
                  on_red, a, red_a, c),
      fmt::format("info ocr only color [PICK]: {} → subject {} (winner d=0, runner d=536, "
                  "ratio=inf, margin=536) · sampled=#f80808 {} | sid={}/cat={} d=536",
                  on_red, a, red_a, b, blues),
      fmt::format("info second-pass: photo {} jersey #7 → subject {} (collapsed 1 of 2 "
                  "candidates)",
                  p1, a),
      fmt::format("info ocr only color [no-pick]: jersey at (0.80,0.30) sids=[{}, {}] — "
                  "sample_dominant_color returned None (tiny/all-skin crop)",
                  a, b),
      fmt::format("info ocr only color [PICK]: jersey at (0.45,0.30) → subject {} (winner d=0, "
                  "runner d=536, ratio=inf, margin=536) · sampled=#0808f8 sid={}/cat={} d=536 | "
                  "sid={}/cat={} d=0 | sid={}/cat={} d=536",
                  b, a, reds, b, blues, d, reds),
      fmt::format("info second-pass: photo {} jersey #9 → subject {} (collapsed 1 of 3 "
                  "candidates)",
                  p1, b),
      fmt::format("warning second-pass: decode failed for photo {} ({}) — skipping group: ", p2,
                  broken),
      fmt::format("info detect_job {}: second-pass — collapsed 2 of 8 ambiguous OCR-only groups",
                  run_job),
  };
  auto got = lines_of(log.text());
  ASSERT_EQ(got.size(), want.size()) << log.text();
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The decode warning ends with the decoder's own message. For that line only the prefix is
    // compared (rfind at position 0 tests for a prefix), and the line must be longer than the
    // prefix.
    if (i == 8) {
      EXPECT_EQ(got[i].rfind(want[i], 0), 0u) << got[i];
      EXPECT_GT(got[i].size(), want[i].size()) << "the decoder's reason is missing";
    } else {
      EXPECT_EQ(got[i], want[i]);
    }
  }

  // Gone: B's row of "7" on the red box, A's and D's rows of "9" on the blue box.
  const std::vector<std::int64_t> kept = {
      three_a,    three_a + 1, four_a1, four_a2, five_a, five_c, six_a,   six_b,  seven_a,
      seven_auto, eight_a,     eight_b, nine_b,  p2_a,   p2_b,   other_a, other_b};
  // three_a + 1 is the subjectless jersey 3 row, inserted right after three_a.
  EXPECT_EQ(remaining(), kept);
  (void)seven_b, (void)nine_a, (void)nine_d;
}

// First part: "ocr_only" samples give no clusters, so the pass stops before looking at groups and
// leaves both rows alone. The braces end the first capture so the second part's log is read on its
// own.
TEST_F(SecondPass, EndsEarlyWithoutClustersOrWithoutGroups) {
  const auto p1 = photo(run_job, pitch);
  ocr(p1, "7", a);
  ocr(p1, "7", b);
  samples(reds, kRed, 25, "ocr_only");  // an untrusted source gives no clusters
  {
    LogCapture log(processing::kDetectLogTarget);
    run();
    EXPECT_EQ(log.text(), fmt::format("info detect_job {}: second-pass skipped — no learned "
                                      "clusters\n",
                                      run_job));
  }
  EXPECT_EQ(remaining().size(), 2u);

  learn_kits();
  // With no "ocr_only" rows left, the pass finds zero groups even though clusters now exist.
  exec("UPDATE face_detections SET match_source = 'auto'");
  LogCapture log(processing::kDetectLogTarget);
  EXPECT_EQ(run().groups, 0u);
  EXPECT_EQ(log.text(), fmt::format("info detect_job {}: second-pass — no ambiguous OCR-only "
                                    "groups to revisit\n",
                                    run_job));
}

// A is picked on the red box, so both B rows should go. The trigger blocks one of those deletes.
// The test then expects nothing collapsed and all three rows kept, so the other B delete does not
// stand either.
TEST_F(SecondPass, AFailedDeleteKeepsTheWholeGroup) {
  learn_kits();
  const auto p1 = photo(run_job, pitch);
  ocr(p1, "12", a);
  ocr(p1, "12", b);
  const auto last = ocr(p1, "12", b);
  exec(
      fmt::format("CREATE TRIGGER keep_last BEFORE DELETE ON face_detections WHEN old.id = {} "
                  "BEGIN SELECT RAISE(ABORT, 'kept by test'); END",
                  last));
  LogCapture log(processing::kDetectLogTarget);
  EXPECT_EQ(run().collapsed, 0u);
  EXPECT_TRUE(log.has_line(
      fmt::format("warning second-pass: delete failed for photo {} jersey #12: kept by test", p1)))
      << log.text();
  EXPECT_EQ(remaining().size(), 3u);
}

TEST_F(SecondPass, AnUnreadableSampleTableFailsThePass) {
  const auto p1 = photo(run_job, pitch);
  ocr(p1, "7", a);
  ocr(p1, "7", b);
  // Renaming the table makes reading samples fail. The exception leaves run() and no detection is
  // deleted.
  exec("ALTER TABLE category_color_samples RENAME TO old_samples");
  EXPECT_THROW(run(), SQLite::Exception);
  EXPECT_EQ(remaining().size(), 2u);
}

// The decision lines for decisions built by the picker itself.
TEST(PickLogLine, WritesEveryRuleWithItsFigures) {
  const face::Rgb red{0xF8, 0x08, 0x08};
  // Keyed by category id, each entry holds a colour and its sample count. The trailing figures are
  // the distances the picker reports from red.
  const face::KitClusterMap clusters = {
      {10, {{0xF80808, 10}}},  // 50 from red (10 samples missing)
      {20, {{0xF80808, 4}}},   // 80
      {30, {{0xF80808, 5}}},   // 75
      {40, {{0x0808F8, 25}}},  // 536
  };
  // Subjects 4 and 5 share category 40. Subjects 8 and 9 are not in the map, so they have no
  // clusters.
  const face::CategoryMap categories = {{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 40}};
  struct Case {
    std::optional<face::Rgb> sampled;
    std::vector<std::int64_t> candidates;
    std::string want;
  };
  // Case one picks: 80/50 gives ratio 1.60 and margin 30. Case two does not: 75/50 gives ratio
  // 1.50 and margin 25, both below their limits. Case three's nearest cluster is 536 away, beyond
  // 120. Case four has no clusters, and case five has no sampled colour.
  const Case cases[] = {
      {red,
       {1, 2},
       "ocr only color [PICK]: jersey at (0.12,0.35) → subject 1 (winner d=50, runner d=80, "
       "ratio=1.60, margin=30) · sampled=#f80808 sid=1/cat=10 d=50 | sid=2/cat=20 d=80"},
      {red,
       {1, 3},
       "ocr only color [no-pick]: jersey at (0.12,0.35) ratio=1.50<1.60 AND margin=25<30 (winner "
       "d=50, runner d=75) · sampled=#f80808 sid=1/cat=10 d=50 | sid=3/cat=30 d=75"},
      {red,
       {4, 5, 9},
       "ocr only color [no-pick]: jersey at (0.12,0.35) winner=sid 4 d=536 > PICK_WINNER_MAX=120 "
       "— winner too far from sampled color · sampled=#f80808 sid=4/cat=40 d=536 | sid=5/cat=40 "
       "d=536 | no-clusters=[9]"},
      {red,
       {8, 9},
       "ocr only color [no-pick]: jersey at (0.12,0.35) — no candidate has learned clusters · "
       "sampled=#f80808 no-clusters=[8, 9]"},
      {std::nullopt,
       {1, 2},
       "ocr only color [no-pick]: jersey at (0.12,0.35) sids=[1, 2] — sample_dominant_color "
       "returned None (tiny/all-skin crop)"},
  };
  for (const Case& c : cases) {
    const auto pick = face::pick_by_sampled_color(c.sampled, c.candidates, categories, clusters);
    // The box corner 0.123, 0.349 is printed to two places as (0.12,0.35).
    EXPECT_EQ(processing::pick_log_line(pick, 0.123, 0.349, c.candidates), c.want);
  }
}

}  // namespace
}  // namespace tessary::testing
