// Team kit colours through the dispatcher on the real migrated database, and the colour
// sampler on photos the tests write with libvips (and tag with ExifTool).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "catalog/browse_cache.h"
#include "catalog/fixtures.h"
#include "catalog/image_decode.h"
#include "core/error.h"
#include "people/people_fixture.h"
#include "people/team_colors.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kForeignKey = "FOREIGN KEY constraint failed";

class TeamColors : public PeopleTest {
 protected:
  void SetUp() override {
    north = org("North");
    zeta = category(north, "Zeta");
    lower = category(north, "alpha");
    beta = category(north, "Beta");
    unassigned = category(north, "Unassigned");
    kit_job = job(north, "J1");
    assign(kit_job, subject(north, "P1", "Ann", zeta), "E1");
    assign(kit_job, subject(north, "P2", "Bob", zeta), "E2");
    assign(kit_job, subject(north, "P3", "Cid", lower), "E3");
    assign(kit_job, subject(north, "P4", "Dee", beta), "E4");
    assign(kit_job, subject(north, "P5", "Eve"), "E5");  // no team
    subject(north, "P6", "Fay", unassigned);             // not in the job
  }

  ipc::Json add(std::int64_t job_id, std::int64_t category_id, std::int64_t rgb) {
    return call("team_color_add", {{"jobId", job_id}, {"categoryId", category_id}, {"rgb", rgb}})
        .value;
  }
  std::int64_t switch_of(std::int64_t job_id) {
    return count("SELECT team_color_filter_enabled FROM jobs WHERE id = " + std::to_string(job_id));
  }
  std::int64_t kit_rows() { return count("SELECT COUNT(*) FROM job_team_kit"); }

  std::int64_t north = 0, zeta = 0, lower = 0, beta = 0, unassigned = 0, kit_job = 0;
};

TEST_F(TeamColors, AddingTwiceKeepsOneRowAndListsColoursAscendingByTeamName) {
  EXPECT_EQ(switch_of(kit_job), 0);
  for (std::int64_t rgb : {0xFF0000, 0x00FF00, 0x0000FF, 0x00FF00}) {
    EXPECT_EQ(add(kit_job, zeta, rgb), nullptr);
  }
  EXPECT_EQ(add(kit_job, beta, 0x123456), nullptr);
  EXPECT_EQ(kit_rows(), 4);
  EXPECT_EQ(switch_of(kit_job), 1);

  // Byte order of names: capitals first; a team without colours answers an empty list;
  // the subject without a category adds no team.
  const ipc::Json expected = {
      {"enabled", true},
      {"teams",
       {{{"category_id", beta}, {"name", "Beta"}, {"colors", {0x123456}}},
        {{"category_id", zeta}, {"name", "Zeta"}, {"colors", {0x0000FF, 0x00FF00, 0xFF0000}}},
        {{"category_id", lower}, {"name", "alpha"}, {"colors", ipc::Json::array()}}}}};
  EXPECT_EQ(ok("team_color_status", {{"jobId", kit_job}}), expected);
}

TEST_F(TeamColors, HiddenTeamsKeepTheirColoursForTheDetectionRun) {
  const auto empty_job = job(north, "J2");
  ok("team_color_add", {{"jobId", kit_job}, {"categoryId", unassigned}, {"rgb", 0x00AA00}});
  ok("team_color_add", {{"jobId", empty_job}, {"categoryId", zeta}, {"rgb", 0x0000AA}});

  const auto status = ok("team_color_status", {{"jobId", kit_job}});
  EXPECT_EQ(field_of(status["teams"], "name"), (std::vector<std::string>{"Beta", "Zeta", "alpha"}));
  EXPECT_EQ(ok("team_color_status", {{"jobId", empty_job}}),
            (ipc::Json{{"enabled", true}, {"teams", ipc::Json::array()}}));

  auto w = db().writer();
  const auto kit = people::team_kit_colors(*w, kit_job);
  ASSERT_EQ(kit.size(), 1u);
  EXPECT_EQ(kit.at(unassigned), std::vector<std::int64_t>{0x00AA00});
  EXPECT_TRUE(people::team_kit_colors(*w, 999).empty());
}

// A missing row and a failed read both count as off, and neither is an error.
TEST_F(TeamColors, UnknownJobReadsAsOffAndChangesNothing) {
  EXPECT_EQ(ok("team_color_status", {{"jobId", 999}}),
            (ipc::Json{{"enabled", false}, {"teams", ipc::Json::array()}}));
  EXPECT_EQ(ok("team_color_set_enabled", {{"jobId", 999}, {"enabled", true}}), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE team_color_filter_enabled != 0"), 0);

  ok("team_color_set_enabled", {{"jobId", kit_job}, {"enabled", true}});
  auto w = db().writer();
  EXPECT_TRUE(people::read_team_color_filter_enabled(*w, kit_job));
  EXPECT_FALSE(people::read_team_color_filter_enabled(*w, 999));
  w->exec("ALTER TABLE jobs RENAME COLUMN team_color_filter_enabled TO gone");
  EXPECT_FALSE(people::read_team_color_filter_enabled(*w, kit_job));
}

TEST_F(TeamColors, RefusedAddLeavesTheSwitchAsItWas) {
  struct Case {
    const char* what;
    std::int64_t job_id, category_id;
    bool switch_before;
  };
  const Case cases[] = {
      {"unknown category, switch off", 0, 999, false},
      {"unknown category, switch on", 0, 999, true},
      {"unknown job", 999, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ok("team_color_set_enabled", {{"jobId", kit_job}, {"enabled", c.switch_before}});
    const auto job_id = c.job_id ? c.job_id : kit_job;
    const auto category_id = c.category_id ? c.category_id : zeta;
    EXPECT_EQ(error("team_color_add", {{"jobId", job_id}, {"categoryId", category_id}, {"rgb", 1}}),
              kForeignKey);
    EXPECT_EQ(switch_of(kit_job), c.switch_before ? 1 : 0);
    EXPECT_EQ(kit_rows(), 0);
  }
}

// The colour and the switch are written together: a switch update that fails takes the
// colour with it.
TEST_F(TeamColors, FailedSwitchUpdateStoresNoColour) {
  exec(
      "CREATE TRIGGER refuse_switch BEFORE UPDATE OF team_color_filter_enabled ON jobs "
      "BEGIN SELECT RAISE(ABORT, 'switch refused'); END");
  EXPECT_EQ(error("team_color_add", {{"jobId", kit_job}, {"categoryId", zeta}, {"rgb", 0xFF}}),
            "switch refused");
  EXPECT_EQ(kit_rows(), 0);
  EXPECT_EQ(switch_of(kit_job), 0);
  // The connection is left without an open transaction: the next command works.
  exec("DROP TRIGGER refuse_switch");
  EXPECT_EQ(add(kit_job, zeta, 0xFF), nullptr);
  EXPECT_EQ(kit_rows(), 1);
}

TEST_F(TeamColors, RemovingTheLastColourKeepsTheSwitch) {
  ok("team_color_add", {{"jobId", kit_job}, {"categoryId", zeta}, {"rgb", 0xFF}});
  const ipc::Json args = {{"jobId", kit_job}, {"categoryId", zeta}, {"rgb", 0xFF}};
  EXPECT_EQ(ok("team_color_remove", args), nullptr);
  EXPECT_EQ(ok("team_color_remove", args), nullptr);  // not stored: still fine
  EXPECT_EQ(kit_rows(), 0);
  EXPECT_EQ(ok("team_color_status", {{"jobId", kit_job}})["enabled"], true);

  EXPECT_EQ(ok("team_color_set_enabled", {{"jobId", kit_job}, {"enabled", false}}), nullptr);
  EXPECT_EQ(switch_of(kit_job), 0);
}

TEST_F(TeamColors, IdPairsComeInRowOrderAndStopAtAnUnreadableRow) {
  auto w = db().writer();
  SQLite::Statement pairs(*w, "SELECT 3, 4 UNION ALL SELECT 1, 2");
  EXPECT_EQ(people::collect_id_pairs(pairs),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 4}, {1, 2}}));
  SQLite::Statement text(*w, "SELECT 1, 2 UNION ALL SELECT 5, 'x'");
  EXPECT_THROW(people::collect_id_pairs(text), std::exception);
}

// ---- sampling a colour at a tapped point ----

constexpr std::uint32_t kBlue = 0x0808F8;   // bin centre of (0, 0, 255)
constexpr std::uint32_t kGreen = 0x08F808;  // bin centre of (0, 255, 0)
constexpr std::uint32_t kRed = 0xF80808;    // bin centre of (255, 0, 0)

vips::VImage solid(int w, int h, std::vector<double> rgb) {
  catalog::ensure_vips();
  return (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + rgb)
      .cast(VIPS_FORMAT_UCHAR);
}

// A probe for the window at the bottom-right corner, for a radius r: green left of column
// w − r, blue in column w − r, and right of it a pattern whose colours each appear fewer
// than r times in the window. The corner window answers blue exactly when it is r square
// and ends at the corner: narrower, it misses the blue column; wider by k, it holds at
// least as much green as blue, and ties go to the higher colour bin, green.
vips::VImage corner_probe(int w, int h, int r) {
  catalog::ensure_vips();
  vips::VImage xy = vips::VImage::xyz(w, h);
  vips::VImage x = xy[0], y = xy[1];
  vips::VImage pattern = vips::VImage::bandjoin(
      std::vector<vips::VImage>{x % 16 * 16 + 8, y % 16 * 16 + 8, x * 0 + 136});
  vips::VImage blue = pattern * 0 + std::vector<double>{0, 0, 255};
  vips::VImage green = pattern * 0 + std::vector<double>{0, 255, 0};
  return (x < w - r)
      .ifthenelse(green, (x == w - r).ifthenelse(blue, pattern))
      .cast(VIPS_FORMAT_UCHAR);
}

class SamplePoint : public TeamColors {
 protected:
  fs::path write(const vips::VImage& image, const std::string& name) {
    return write_image(image, photos.path() / name);
  }
  CommandReply sample(const fs::path& file, double x, double y) {
    return call("team_color_sample_point", {{"path", file.string()}, {"xFrac", x}, {"yFrac", y}});
  }
  std::int64_t color(const fs::path& file, double x, double y) {
    auto r = sample(file, x, y);
    EXPECT_TRUE(r.ok) << r.value;
    return r.ok ? r.value.get<std::int64_t>() : -1;
  }

  TempDir photos;
};

TEST_F(SamplePoint, WindowRadiusFollowsTheShorterSide) {
  EXPECT_EQ(people::sample_window_radius(100, 60), 8u);
  EXPECT_EQ(people::sample_window_radius(6000, 4000), 100u);
  EXPECT_EQ(people::sample_window_radius(4000, 6000), 100u);
  EXPECT_EQ(people::sample_window_radius(1, 1), 8u);

  struct Case {
    int w, h, r;
  };
  for (const auto& c : {Case{100, 60, 8}, Case{6000, 4000, 100}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto probe = write(corner_probe(c.w, c.h, c.r), "probe.png");
    EXPECT_EQ(color(probe, 1, 1), kBlue);
    // Fractions beyond 0..1 are clamped to the same corner, or to the green top-left.
    EXPECT_EQ(color(probe, 7.5, 1e300), kBlue);
    EXPECT_EQ(color(probe, -2, -0.5), kGreen);
  }
}

TEST_F(SamplePoint, NotANumberCountsAsZero) {
  const auto probe = write(corner_probe(100, 60, 8), "probe.png");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(people::sample_point_color(app(), probe.string(), nan, nan), kGreen);
  EXPECT_EQ(people::sample_point_color(app(), probe.string(), 1, nan), kBlue);
}

// The fractions address the stored pixel grid: an orientation tag does not turn it. On
// this photo shown upright (turned a quarter clockwise), the same fractions would fall on
// the red half.
TEST_F(SamplePoint, OrientationTagIsNotApplied) {
  const auto halves =
      solid(50, 60, {255, 0, 0}).join(solid(50, 60, {0, 0, 255}), VIPS_DIRECTION_HORIZONTAL);
  const auto file = write(halves, "turned.jpg");
  exiftool_write(file, {"-Orientation#=6"});
  ASSERT_EQ(catalog::decode_photo_file(file.string(), 0).orientation, 6u);
  EXPECT_EQ(color(file, 0.9, 0.1), kBlue);
  EXPECT_EQ(color(file, 0.1, 0.9), kRed);
}

TEST_F(SamplePoint, RefusesWhatItCannotRead) {
  const auto skin = write(solid(100, 60, {180, 150, 130}), "skin.png");
  EXPECT_EQ(
      error("team_color_sample_point", {{"path", skin.string()}, {"xFrac", 0.5}, {"yFrac", 0.5}}),
      "couldn't read a color there — tap the shirt, not skin");

  const auto unknown = photos.path() / "shirt.xyz";
  fs::copy_file(write(solid(100, 60, {0, 0, 255}), "shirt.png"), unknown);

  auto bytes = read_bytes(write(noise(400, 300), "noise.jpg"));
  const auto truncated = photos.path() / "truncated.jpg";
  write_bytes(truncated, bytes.substr(0, bytes.size() / 2));

  for (const auto& file : {unknown, truncated, photos.path() / "missing.jpg"}) {
    SCOPED_TRACE(file);
    // The top-left corner is whole in the truncated file: the rest is read all the same.
    const auto message =
        error("team_color_sample_point", {{"path", file.string()}, {"xFrac", 0}, {"yFrac", 0}});
    EXPECT_TRUE(message.starts_with("couldn't open the photo: ")) << message;
  }
}

// A RAW photo is read through its cached preview: the file itself has no decoder.
TEST_F(SamplePoint, RawPhotoIsReadThroughItsPreview) {
  auto main = write(solid(600, 400, {0, 0, 255}), "DSC_1-main.jpg");
  auto thumb = write(solid(160, 120, {0, 0, 255}), "DSC_1-thumb.jpg");
  exiftool_write(main, {"-ThumbnailImage<=" + thumb.string()});
  const auto raw = photos.path() / "DSC_1.CR2";
  fs::rename(main, raw);

  EXPECT_EQ(color(raw, 0.5, 0.5), kBlue);
  const fs::path cached = catalog::preview_path_for_pipeline(app(), raw.string());
  EXPECT_NE(cached, raw);
  EXPECT_TRUE(fs::exists(cached)) << cached;
}

}  // namespace
}  // namespace tessary::testing
