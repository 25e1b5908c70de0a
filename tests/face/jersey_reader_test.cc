// The jersey number reader with small generated models in the production contracts: a YOLO
// detector (1, 3, 640, 640) → (1, 5, N) and a PARSeq recogniser (1, 3, 32, 128) → (1, L, V).
#include "face/local/jersey.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/error.h"
#include "jersey_support.h"
#include "support/log_capture.h"
#include "support/models/onnx_models.h"

namespace tessary::face {
namespace {

using namespace jersey_test;
namespace fx = tessary::testing;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Photo pixels of a reading's box (x1, y1, x2, y2).
struct PixelBox {
  // Absolute photo-pixel corners, held in double so that scaling a float fraction by the photo
  // size adds no float rounding of its own.
  double x1, y1, x2, y2;
};
// Scales the reading's fractional box (x, y, w, h relative to the photo's width and height) up to
// corner pixels; for example, x 0.421875 with w 0.15625 on a 1280-wide photo gives 540 to 740.
PixelBox pixels(const NumberRead& r, const Photo& photo) {
  return {static_cast<double>(r.x) * photo.width, static_cast<double>(r.y) * photo.height,
          (static_cast<double>(r.x) + r.w) * photo.width,
          (static_cast<double>(r.y) + r.h) * photo.height};
}

// The left edges, in photo pixels, of the readings, in their order.
std::vector<double> lefts(const std::vector<NumberRead>& reads, const Photo& photo) {
  std::vector<double> out;
  // Rounding to hundredths lets whole vectors be compared exactly even though the float fractions
  // carry noise; for example, 99.99998 becomes 100.
  for (const auto& r : reads) out.push_back(std::round(pixels(r, photo).x1 * 100) / 100);
  return out;
}

// The winning class's probability exactly as the reader computes it.
float reader_probability(const std::vector<float>& row) {
  // The strict `>` keeps the earliest index among equal maxima, the same tie rule the decoder is
  // tested for below.
  std::size_t best = 0;
  for (std::size_t c = 1; c < row.size(); ++c) {
    if (row[c] > row[best]) best = c;
  }
  float total = 0;
  // Subtracting the maximum keeps every exponent at or below zero, so exp cannot overflow; the
  // winner's own term is exp(0) = 1, so total is at least 1 unless a value is NaN, and the 1e-12
  // clamp only guards the division.
  for (float v : row) total += std::exp(v - row[best]);
  return 1.0f / std::max(total, 1e-12f);
}

// Each test builds small model files through `models_` and reads what the reader logged to the OCR
// target through `log_`.
class JerseyReader : public ::testing::Test {
 protected:
  // Reads `photo` with a detector holding `rows` and a recogniser spelling `text`.
  std::vector<NumberRead> read(const Photo& photo, const std::vector<Row>& rows,
                               const ReadProfile& profile = kFullImageProfile,
                               const std::string& text = "7") {
    // A fresh engine for each call, so one case's models never leak into the next.
    auto engine = models_.engine(models_.detector(rows), models_.reader(text));
    return detect_and_read_numbers(engine, photo.view(), profile);
  }

  Models models_;
  fx::LogCapture log_{kOcrLogTarget};
};

// Landscape case traced: 1280 × 720 at scale 0.5 is 640 × 360, with (640 − 360) / 2 = 140 rows of
// padding above; letterbox x 270 maps to 270 / 0.5 = 540, and y 300 maps to (300 − 140) / 0.5 =
// 320. Portrait: x (290 − 160) × 1.5 = 195. Upscaled: y (295 − 120) / 2 = 87.5.
TEST_F(JerseyReader, BoxesMapFromTheCentredLetterboxToPhotoPixels) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    Row row;            // letterbox pixels
    PixelBox expected;  // photo pixels
  } cases[] = {
      // scale 0.5: 640 × 360 placed 140 rows down
      {"landscape", 1280, 720, corners(270, 300, 370, 340, 0.9f), {540, 320, 740, 400}},
      // scale 2/3: 320 × 640 placed 160 columns in
      {"portrait", 480, 960, corners(290, 260, 350, 380, 0.9f), {195, 390, 285, 570}},
      // scale 2: 640 × 400 placed 120 rows down
      {"upscaled", 320, 200, corners(270, 295, 370, 345, 0.9f), {135, 87.5, 185, 112.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Photo photo(c.width, c.height, {90, 90, 90});
    auto reads = read(photo, {c.row});
    // ASSERT rather than EXPECT, so that reads[0] is only indexed when a reading exists.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].text, "7");
    const PixelBox got = pixels(reads[0], photo);
    EXPECT_NEAR(got.x1, c.expected.x1, 0.01);
    EXPECT_NEAR(got.y1, c.expected.y1, 0.01);
    EXPECT_NEAR(got.x2, c.expected.x2, 0.01);
    EXPECT_NEAR(got.y2, c.expected.y2, 0.01);
  }
}

TEST_F(JerseyReader, LetterboxIsCentredOnGrey) {
  // A detector whose scores are the red plane at four letterbox pixels, on a black photo:
  // only the probes on the padding see the grey (114 / 255) and pass the 0.3 floor.
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::vector<std::pair<std::int64_t, std::int64_t>> probes;  // (row, column)
    std::vector<float> boxes;                                   // 4 × 4 values
  } cases[] = {
      // 640 × 360 picture from row 140 to 499
      {"landscape",
       1280,
       720,
       {{139, 320}, {140, 320}, {499, 320}, {500, 320}},
       {200, 300, 400, 500, 320, 320, 320, 320, 40, 40, 40, 40, 40, 40, 40, 40}},
      // 360 × 640 picture from column 140 to 499
      {"portrait",
       720,
       1280,
       {{320, 139}, {320, 140}, {320, 499}, {320, 500}},
       {320, 320, 320, 320, 200, 300, 400, 500, 40, 40, 40, 40, 40, 40, 40, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file path for each case, so the probe model written for one case is not reused.
    const auto path = models_.next_path("probe");
    fx::write_probe_model(path, {"images", {1, 3, 640, 640}}, "output0", c.boxes, c.probes);
    auto engine = models_.engine(path, models_.reader("7"));
    Photo photo(c.width, c.height);
    auto reads = detect_and_read_numbers(engine, photo.view(), kFullImageProfile);
    ASSERT_EQ(reads.size(), 2u);
    // Boxes 0 and 3, in output order (equal scores). Scale 0.5, padding 140.
    const bool landscape = c.width > c.height;
    const double first = landscape ? pixels(reads[0], photo).x1 : pixels(reads[0], photo).y1;
    const double second = landscape ? pixels(reads[1], photo).x1 : pixels(reads[1], photo).y1;
    EXPECT_NEAR(first, 180 / 0.5, 0.01);
    EXPECT_NEAR(second, 480 / 0.5, 0.01);
  }
  // The diagnostic counts only the two grey scores, and max_score is 114 / 255 printed to four
  // places. Both cases log the same line, so matching either is enough.
  EXPECT_NE(log_.text().find("max_score=0.4471 above_50=0 above_30=2 above_10=2 candidates_kept=2"),
            std::string::npos)
      << log_.text();
}

// The floors are inclusive: a score exactly at 0.3 (full image) or 0.2 (headshot) is read, and one
// just under is not. The box's centre x is 320, inside the headshot band, so only the score
// decides.
TEST_F(JerseyReader, EachProfileHasItsScoreFloor) {
  struct Case {
    const char* name;
    ReadProfile profile;
    float score;
    bool read;
  } cases[] = {
      {"full image at 0.3", kFullImageProfile, 0.3f, true},
      {"full image below", kFullImageProfile, 0.29f, false},
      {"headshot at 0.2", kHeadshotProfile, 0.2f, true},
      {"headshot below", kHeadshotProfile, 0.19f, false},
  };
  Photo photo(640, 640);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(photo, {corners(300, 300, 340, 330, c.score)}, c.profile).size(),
              c.read ? 1u : 0u);
  }
}

// The boxes are 60 × 40. Shifted by 20, they overlap 40 × 40 = 1600 over a union of 3200, an IoU
// of exactly 0.5, so both are kept. Shifted by 19, the IoU is 1640 / 3160 ≈ 0.52, so the lower
// score goes.
TEST_F(JerseyReader, SuppressionKeepsOverlapOfOneHalf) {
  // A 640 × 640 photo: letterbox and photo pixels are the same.
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<double> lefts;  // of the readings, in order
  } cases[] = {
      {"overlap 0.5: both kept",
       {corners(100, 300, 160, 340, 0.9f), corners(120, 300, 180, 340, 0.8f)},
       {100, 120}},
      {"overlap above 0.5: the lower score suppressed",
       {corners(100, 300, 160, 340, 0.9f), corners(119, 300, 179, 340, 0.8f)},
       {100}},
      {"the higher score wins whatever the output order",
       {corners(119, 300, 179, 340, 0.8f), corners(100, 300, 160, 340, 0.9f)},
       {100}},
      {"equal scores: the first in output order wins",
       {corners(119, 300, 179, 340, 0.9f), corners(100, 300, 160, 340, 0.9f)},
       {119}},
      {"apart: read highest score first",
       {corners(100, 100, 160, 140, 0.4f), corners(300, 300, 360, 340, 0.95f),
        corners(500, 500, 560, 540, 0.4f)},
       {300, 100, 500}},
  };
  Photo photo(640, 640);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lefts list also fixes the order of the readings: descending score, with ties in detector
    // output order.
    EXPECT_EQ(lefts(read(photo, c.rows), photo), c.lefts);
  }
}

// Under the full-image profile, a box whose edge lies within 18 pixels of the letterbox border is
// dropped, and one at 19 pixels is read.
TEST_F(JerseyReader, EdgeMarginOfEighteenPixels) {
  struct Case {
    const char* name;
    Row row;
    bool full_image;  // read with the full-image profile
  } cases[] = {
      {"left at 18", corners(18, 300, 78, 340, 0.9f), false},
      {"left at 19", corners(19, 300, 79, 340, 0.9f), true},
      {"top at 18", corners(300, 18, 360, 58, 0.9f), false},
      {"top at 19", corners(300, 19, 360, 59, 0.9f), true},
      {"right at 640 - 18", corners(562, 300, 622, 340, 0.9f), false},
      {"right at 640 - 19", corners(561, 300, 621, 340, 0.9f), true},
      {"bottom at 640 - 18", corners(300, 582, 360, 622, 0.9f), false},
      {"bottom at 640 - 19", corners(300, 581, 360, 621, 0.9f), true},
      {"touching the top", corners(300, 0, 360, 40, 0.9f), false},
  };
  Photo photo(640, 640);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(photo, {c.row}).size(), c.full_image ? 1u : 0u);
    // The headshot profile has no margin (these boxes all lie in its centre band or not:
    // only the ones centred in the middle half are read).
    const float centre = c.row.cx;
    const bool in_band = centre >= 160 && centre <= 480;
    EXPECT_EQ(read(photo, {c.row}, kHeadshotProfile).size(), in_band ? 1u : 0u);
  }
}

// The band is inclusive from 160 to 480 of 640, a quarter to three quarters of the width. Every
// one of these boxes stays clear of the 18-pixel margin, so the full-image profile reads them all.
TEST_F(JerseyReader, HeadshotReadsOnlyTheMiddleHalfOfTheWidth) {
  struct Case {
    float centre;  // of a 40-pixel box, photo 640 wide
    bool headshot;
  } cases[] = {{128, false}, {159, false}, {160, true}, {320, true}, {480, true}, {481, false}};
  Photo photo(640, 640);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.centre);
    const Row row{c.centre, 320, 40, 40, 0.9f};
    EXPECT_EQ(read(photo, {row}, kHeadshotProfile).size(), c.headshot ? 1u : 0u);
    EXPECT_EQ(read(photo, {row}, kFullImageProfile).size(), 1u);
  }
}

TEST_F(JerseyReader, CropsUnderEightPixelsAreNotRead) {
  // A 5-pixel box widened by 1 pixel each side: from x 100 the crop is 99..106 (7), from
  // 100.5 it is 99..107 (8).
  struct Case {
    const char* name;
    Row row;
    bool read;
  } cases[] = {
      {"7 wide", corners(100, 300, 105, 340, 0.9f), false},
      {"8 wide", corners(100.5f, 300, 105.5f, 340, 0.9f), true},
      {"7 high", corners(300, 100, 340, 105, 0.9f), false},
      {"8 high", corners(300, 100.5f, 340, 105.5f, 0.9f), true},
  };
  Photo photo(640, 640);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The height cases check that the same 8-pixel minimum applies to the vertical extent of the
    // crop.
    EXPECT_EQ(read(photo, {c.row}).size(), c.read ? 1u : 0u);
  }
}

// The recogniser takes a class as the digit plus one, with class 0 as the end. Its weights are
// laid out by channel, then position, then class, so that each output cell is a weighted sum of
// the crop's mean red, green and blue.
TEST_F(JerseyReader, EachBoxReadsItsOwnWidenedCropOfThePhoto) {
  // The recogniser's first position follows the crop's mean colour: "3" for red, "5" for
  // green, nothing (a tie, the end class first) for a crop without either.
  const std::int64_t cells = kPositions * kClasses;
  std::vector<float> weights(static_cast<std::size_t>(3 * cells), 0.0f);
  std::vector<float> bias(static_cast<std::size_t>(cells), 0.0f);
  const auto at = [&](int channel, std::int64_t position, std::int64_t cls) -> float& {
    return weights[static_cast<std::size_t>(channel * cells + position * kClasses + cls)];
  };
  // The positive and negative weights put class 4 ahead only when the crop's mean red exceeds its
  // mean green, and class 6 only in the opposite case.
  at(0, 0, 4) = 100, at(1, 0, 4) = -100;  // "3": red over green
  at(1, 0, 6) = 100, at(0, 0, 6) = -100;  // "5": green over red
  // A bias of 30 on the end class at every later position stops each text after one digit.
  for (std::int64_t t = 1; t < kPositions; ++t) bias[static_cast<std::size_t>(t * kClasses)] = 30;
  const auto reader = models_.next_path("parseq-colour");
  fx::write_mean_color_model(reader, {"input", {1, 3, 32, 128}}, "output", kPositions, kClasses,
                             weights, bias);

  // 2560 × 1440: scale 1/4, picture from letterbox row 140. Photo boxes (x1, y1, x2, y2):
  // red (400, 400, 520, 480), green (800, 400, 920, 480), a black box (1200, 400, 1320, 480)
  // with a red stripe only in its widened margin (x 1180..1196), and a plain black one
  // (1600, 400, 1720, 480).
  Photo photo(2560, 1440);
  photo.fill(400, 400, 520, 480, {255, 0, 0});
  photo.fill(800, 400, 920, 480, {0, 255, 0});
  photo.fill(1180, 400, 1196, 480, {255, 0, 0});
  // 2560 × 1440 at scale 1/4 is 640 × 360, padded by (640 − 360) / 2 = 140 rows, so a photo y of
  // 400 becomes letterbox row 240.
  const auto letterbox = [](float x1, float y1, float x2, float y2, float score) {
    return corners(x1 / 4, y1 / 4 + 140, x2 / 4, y2 / 4 + 140, score);
  };
  auto engine = models_.engine(
      models_.detector({letterbox(400, 400, 520, 480, 0.9f), letterbox(800, 400, 920, 480, 0.8f),
                        letterbox(1200, 400, 1320, 480, 0.7f),
                        letterbox(1600, 400, 1720, 480, 0.6f)}),
      reader);
  auto reads = detect_and_read_numbers(engine, photo.view(), kFullImageProfile);
  // The plain black box has all-zero logits at position 0; the tie goes to the end class, so its
  // text is empty and it yields no reading. The other three come back in descending score order.
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].text, "3");
  EXPECT_EQ(reads[1].text, "5");
  // The third box is black inside its detector box, so reading "3" shows that its crop reached
  // left of x 1200 into the red stripe.
  EXPECT_EQ(reads[2].text, "3");
  // The reading's box is the detector's, not the widened crop.
  EXPECT_NEAR(pixels(reads[2], photo).x1, 1200, 0.01);
  EXPECT_NEAR(pixels(reads[2], photo).x2, 1320, 0.01);
}

TEST_F(JerseyReader, DecodesDigitsGreedily) {
  // Rows of `classes` logits, zero but for the classes set.
  const auto row = [](std::int64_t classes, std::initializer_list<std::pair<int, float>> set) {
    std::vector<float> r(static_cast<std::size_t>(classes), 0.0f);
    for (auto [cls, v] : set) r[static_cast<std::size_t>(cls)] = v;
    return r;
  };
  // Padding with all-zero rows makes every later position a tie, which decodes as the end class.
  const auto rows = [&](std::int64_t classes, const std::vector<std::vector<float>>& list) {
    std::vector<float> all;
    for (const auto& r : list) all.insert(all.end(), r.begin(), r.end());
    all.resize(static_cast<std::size_t>(kPositions * classes), 0.0f);
    return all;
  };
  // An end-class row with logit 30 stops decoding.
  const auto end = row(kClasses, {{0, 30}});
  struct Case {
    const char* name;
    std::int64_t classes;
    std::vector<float> logits;
    std::optional<std::string> text;
  } cases[] = {
      {"two digits", kClasses, spelling("12"), "12"},
      {"leading zero kept", kClasses, spelling("07"), "07"},
      {"three digits dropped", kClasses, spelling("123"), std::nullopt},
      {"end class first", kClasses, spelling(""), std::nullopt},
      {"a class past the digits ends the text", 12,
       rows(12, {row(12, {{5, 30}}), row(12, {{11, 30}}), row(12, {{3, 30}})}), "4"},
      // Choosing the later of the tied classes would read "12" at a mean of 0.75.
      {"the earliest of equal maxima", kClasses,
       rows(kClasses, {row(kClasses, {{2, 30}}), row(kClasses, {{0, 30}, {3, 30}})}), "1"},
      {"non-finite logit in a read position", kClasses,
       rows(kClasses, {row(kClasses, {{2, 30}, {7, kNaN}}), end}), std::nullopt},
      {"infinite logit", kClasses, rows(kClasses, {row(kClasses, {{2, kInf}}), end}), std::nullopt},
      {"non-finite values after the end are never read", kClasses,
       rows(kClasses, {row(kClasses, {{2, 30}}), end, row(kClasses, {{1, kNaN}})}), "1"},
  };
  Photo photo(640, 640);
  const Row box = corners(300, 300, 340, 330, 0.9f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = models_.engine(models_.detector({box}),
                                 models_.reader_output({1, kPositions, c.classes}, c.logits));
    auto reads = detect_and_read_numbers(engine, photo.view(), kFullImageProfile);
    if (c.text) {
      ASSERT_EQ(reads.size(), 1u);
      EXPECT_EQ(reads[0].text, *c.text);
    } else {
      EXPECT_TRUE(reads.empty());
    }
  }
}

// The probability of class 8 ("7") against class 0 is 1 / (1 + e^−g), which equals the floor when
// g = log(p / (1 − p)). For 0.85, that is about 1.735.
TEST_F(JerseyReader, MeanProbabilityFloorIsInclusive) {
  // One digit "7" whose winning logit g sits over the end class (0) with the other classes
  // out of play; g is chosen so that the reader's own float arithmetic gives the floor
  // exactly, and one step lower gives less.
  const auto row_for = [](float g) {
    std::vector<float> r(static_cast<std::size_t>(kClasses), -100.0f);
    r[0] = 0, r[8] = g;
    return r;
  };
  struct Case {
    const char* name;
    ReadProfile profile;
    float floor;
  } cases[] = {{"full image", kFullImageProfile, 0.85f}, {"headshot", kHeadshotProfile, 0.7f}};
  Photo photo(640, 640);
  const Row box = corners(300, 300, 340, 330, 0.9f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The analytic value is a starting point, because float rounding in exp and in the division
    // may land a few ULPs away from the floor.
    float g = std::log(c.floor / (1 - c.floor));
    for (int i = 0; i < 64; ++i) g = std::nextafter(g, -kInf);
    std::optional<float> exact;
    // Scanning 128 ULPs upward from 64 below covers the analytic value on both sides, and stops at
    // the first logit whose float probability equals the floor exactly.
    for (int i = 0; i < 128 && !exact; ++i, g = std::nextafter(g, kInf)) {
      if (reader_probability(row_for(g)) == c.floor) exact = g;
    }
    ASSERT_TRUE(exact) << "no logit gives the floor exactly";
    float below = *exact;
    while (reader_probability(row_for(below)) >= c.floor) below = std::nextafter(below, -kInf);

    for (float logit : {*exact, below}) {
      std::vector<float> values = row_for(logit);
      values.resize(static_cast<std::size_t>(kPositions * kClasses), 0.0f);
      // The end class at every later position makes the text the single digit "7".
      for (std::int64_t t = 1; t < kPositions; ++t)
        values[static_cast<std::size_t>(t * kClasses)] = 30;
      auto engine = models_.engine(models_.detector({box}),
                                   models_.reader_output({1, kPositions, kClasses}, values));
      auto reads = detect_and_read_numbers(engine, photo.view(), c.profile);
      if (logit == *exact) {
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].text, "7");
        // Reading the reading at a confidence equal to the floor, while the step below is dropped,
        // shows that the comparison is `>=`.
        EXPECT_EQ(reads[0].confidence, c.floor);
      } else {
        EXPECT_TRUE(reads.empty());
      }
    }
  }
}

// The transposed (1, N, 5) layout, a rank-2 output and a batch of 2 are each rejected, and the
// error text names the shape found.
TEST_F(JerseyReader, WrongDetectorShapeFailsTheCall) {
  struct Case {
    std::vector<std::int64_t> shape;
    std::string message;
  } cases[] = {
      {{1, 8400, 5}, "unexpected YOLO output shape [1, 8400, 5] (want (1, 5, N))"},
      {{1, 5}, "unexpected YOLO output shape [1, 5] (want (1, 5, N))"},
      {{2, 5, 3}, "unexpected YOLO output shape [2, 5, 3] (want (1, 5, N))"},
  };
  Photo photo(640, 640);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The product of the dimensions sizes the tensor data to the declared shape.
    std::int64_t count = 1;
    for (auto d : c.shape) count *= d;
    auto engine = models_.engine(
        models_.detector_output(c.shape, std::vector<float>(static_cast<std::size_t>(count), 0.9f)),
        models_.reader("7"));
    try {
      detect_and_read_numbers(engine, photo.view(), kFullImageProfile);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.message);
    }
  }
}

// A rank-2 recogniser output fails on every crop. Each failure becomes a warning and the loop
// moves on to the next box, so the call returns empty instead of throwing.
TEST_F(JerseyReader, FailedCropIsLoggedAndTheOthersStillTried) {
  Photo photo(640, 640);
  auto engine = models_.engine(
      models_.detector({corners(100, 100, 160, 140, 0.9f), corners(300, 300, 360, 340, 0.8f)}),
      models_.reader_output({1, 26}, std::vector<float>(26, 1.0f)));
  EXPECT_TRUE(detect_and_read_numbers(engine, photo.view(), kFullImageProfile).empty());
  const std::string line =
      "warning parseq inference failed on jersey crop: unexpected PARSeq output shape [1, 26] "
      "(want (1, L, V))\n";
  const std::string text = log_.text();
  const auto first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  // Searching again from past the first match proves that a second, separate line exists for the
  // second box.
  EXPECT_NE(text.find(line, first + 1), std::string::npos) << "one line for each box";
}

// Rows are (cx, cy, w, h, score). A NaN or infinity in any field drops the row, and so does 3e38 ±
// 1.5e38, whose corner overflows to infinity. Only the last row survives, with cx 200 and width
// 40, so its left edge is 180.
TEST_F(JerseyReader, NonFiniteDetectorRowsAreDropped) {
  Photo photo(640, 640);
  auto reads = read(photo, {
                               {kNaN, 300, 40, 40, 0.9f},
                               {300, 300, kInf, 40, 0.9f},
                               {300, 300, 40, -kInf, 0.9f},
                               {300, 300, 40, 40, kNaN},
                               {3e38f, 300, -3e38f, 40, 0.9f},  // corners overflow
                               {200, 200, 40, 40, 0.5f},
                           });
  EXPECT_EQ(lefts(reads, photo), std::vector<double>{180});
  // n counts all six rows. The 0.5 score counts in above_50, so the counts are inclusive, and the
  // NaN score appears in none of them. Only one candidate is kept after filtering.
  EXPECT_TRUE(log_.has_line(
      "info yolo diag: shape=[1, 5, 6] n=6 max_score=0.9000 above_50=5 above_30=5 above_10=5 "
      "candidates_kept=1"))
      << log_.text();
}

// Any model run would throw here, so an empty result proves that these photos are turned away
// before inference: a side under 8 pixels, or 8 × 100000 in either orientation.
TEST_F(JerseyReader, TinyAndElongatedImagesRunNoModel) {
  // The detector's output has the wrong shape: running it would fail the call.
  auto engine = models_.engine(models_.detector_output({1, 8400, 5}, std::vector<float>(42000, 0)),
                               models_.reader("7"));
  struct Case {
    std::uint32_t width, height;
  } cases[] = {{7, 300}, {300, 7}, {7, 7}, {8, 100000}, {100000, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    Photo photo(c.width, c.height);
    EXPECT_TRUE(detect_and_read_numbers(engine, photo.view(), kFullImageProfile).empty());
  }
  Photo smallest(8, 8);
  // An 8 × 8 photo does reach the detector, whose bad shape then throws.
  EXPECT_THROW(detect_and_read_numbers(engine, smallest.view(), kFullImageProfile), Error);
  // Neither the skipped photos nor the thrown error wrote any log line.
  EXPECT_EQ(log_.text(), "");
}

// A default engine has no detector and recogniser pair loaded, and both entry points treat that as
// a logic_error rather than an Error.
TEST_F(JerseyReader, EngineWithoutTheJerseyPairIsAProgrammingError) {
  LocalEngine engine;
  Photo photo(640, 640);
  EXPECT_THROW(detect_and_read_numbers(engine, photo.view(), kFullImageProfile), std::logic_error);
  EXPECT_THROW(read_jersey_numbers(engine, photo.view(), "photo.jpg"), std::logic_error);
}

// The 0.6 box (300..340) and the 0.9 box (330..370, 302..332) overlap 10 × 28 = 280 over a union
// of 2120, well under 0.5, so suppression keeps both. Their centres are 30 / 640 ≈ 0.047 apart, so
// the merge keeps only the 0.9 reading, at 330.
TEST_F(JerseyReader, FullImageReadsMergeAndOrderByConfidence) {
  // Two boxes 30 pixels apart (little overlap, centres 0.05 apart) both read "7": the one
  // found first stays. A third "7" far away stays too.
  Photo photo(640, 640);
  auto engine = models_.engine(
      models_.detector({corners(100, 300, 140, 330, 0.5f), corners(300, 300, 340, 330, 0.6f),
                        corners(330, 302, 370, 332, 0.9f)}),
      models_.reader("7"));
  auto reads = full_image_reads(engine, photo.view());
  EXPECT_EQ(lefts(reads, photo), (std::vector<double>{330, 100}));
}

TEST(MergeDuplicateReads, SameTextCloserThanOneTenthIsOneReading) {
  const auto at = [](std::string text, float confidence, float cx, float cy) {
    // Builds a 0.1 square centred on (cx, cy).
    return NumberRead{std::move(text), confidence, cx - 0.05f, cy - 0.05f, 0.1f, 0.1f};
  };
  struct Case {
    const char* name;
    std::vector<NumberRead> in;
    std::vector<NumberRead> out;
  } cases[] = {
      {"0.05 and 0.02 apart: the more confident stays",
       {at("12", 0.90f, 0.30f, 0.40f), at("12", 0.95f, 0.35f, 0.42f)},
       {at("12", 0.95f, 0.35f, 0.42f)}},
      {"0.15 apart: both stay",
       {at("12", 0.90f, 0.30f, 0.40f), at("12", 0.95f, 0.45f, 0.40f)},
       {at("12", 0.95f, 0.45f, 0.40f), at("12", 0.90f, 0.30f, 0.40f)}},
      {"0.15 apart in y only: both stay",
       {at("12", 0.90f, 0.30f, 0.40f), at("12", 0.95f, 0.30f, 0.55f)},
       {at("12", 0.95f, 0.30f, 0.55f), at("12", 0.90f, 0.30f, 0.40f)}},
      {"other text at the same place: both stay",
       {at("12", 0.90f, 0.30f, 0.40f), at("21", 0.95f, 0.30f, 0.40f)},
       {at("21", 0.95f, 0.30f, 0.40f), at("12", 0.90f, 0.30f, 0.40f)}},
      {"equal confidences keep their order",
       {at("4", 0.9f, 0.1f, 0.1f), at("5", 0.9f, 0.5f, 0.5f), at("4", 0.9f, 0.12f, 0.1f)},
       {at("4", 0.9f, 0.1f, 0.1f), at("5", 0.9f, 0.5f, 0.5f)}},
      {"a NaN confidence sorts last",
       {at("8", kNaN, 0.1f, 0.1f), at("9", 0.2f, 0.5f, 0.5f)},
       {at("9", 0.2f, 0.5f, 0.5f), at("8", kNaN, 0.1f, 0.1f)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = merge_duplicate_reads(c.in);
    ASSERT_EQ(merged.size(), c.out.size());
    // Comparing x and y, not confidence, shows which of the duplicates survived, and also avoids
    // comparing NaN with NaN.
    for (std::size_t i = 0; i < merged.size(); ++i) {
      EXPECT_EQ(merged[i].text, c.out[i].text);
      EXPECT_EQ(merged[i].x, c.out[i].x);
      EXPECT_EQ(merged[i].y, c.out[i].y);
    }
  }
}

}  // namespace
}  // namespace tessary::face
