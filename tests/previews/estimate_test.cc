// catalog_estimate_previews through the command table on folders the tests write: which
// groups are sampled, the figures it extrapolates, and its errors.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog/derivatives.h"
#include "catalog/estimate.h"
#include "platform/temp_dir.h"
#include "previews/previews_support.h"
#include "support/command_fixture.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
namespace fx = tessary::testing;
using ipc::Json;

// Each case lists a group count with the step and count the sample positions must have: 47 groups
// still give step 1 and positions 0 to 23, 48 give step 2 (0, 2, … 46), and 1000 give step 41,
// ending at 23 × 41 = 943.
TEST(EstimateSample, PositionsSpreadEvenlyOverAtMostTwentyFourGroups) {
  struct Case {
    size_t groups;
    size_t step, count;
  };
  for (const Case c : {Case{1, 1, 1}, Case{10, 1, 10}, Case{24, 1, 24}, Case{47, 1, 24},
                       Case{48, 2, 24}, Case{100, 4, 24}, Case{1000, 41, 24}}) {
    std::vector<size_t> expected;
    // The expected positions are 0, step, 2 × step and so on, `count` of them.
    for (size_t i = 0; i < c.count; ++i) expected.push_back(i * c.step);
    EXPECT_EQ(catalog::estimate_sample_positions(c.groups), expected) << c.groups;
  }
}

// True while anything named like the estimate's scratch work is still in the private temp folder;
// every estimate below must leave none, whether it succeeds or fails.
bool scratch_left() {
  for (const auto& name : fx::file_names(platform::private_temp_dir())) {
    if (name.starts_with("mvn-estimate-")) return true;
  }
  return false;
}

class Estimate : public ::testing::Test, public fx::CommandFixture {
 protected:
  // Runs the command on `root` and returns its reply without checking it, so the error cases can
  // read the message.
  fx::CommandReply estimate(const fs::path& root) {
    return call("catalog_estimate_previews", {{"root", root.string()}});
  }
  fx::TempDir photos_;
};

// Folders in which only the groups at the expected sample positions decode: a sample
// taken anywhere else would fail and lower `sampled`. Each group is two copies of one
// photo whose names differ in case, so files and groups are counted apart.
TEST_F(Estimate, SamplesTheSpreadPositionsAndExtrapolatesToEveryGroup) {
  const fs::path source = fx::write_image(fx::noise(900, 600), photos_ / "source.jpg");
  // What ingest would write for one sample, measured with the same pipeline.
  const fs::path measure = photos_ / "measure";
  fs::create_directories(measure);
  // Builds the preview at 2048 and quality 80 and the thumbnail at 512 and quality 80, the same
  // figures the reply must report, so its byte sizes are exactly what each sampled copy of
  // `source` yields.
  catalog::make_catalog_derivatives(source.string(), std::nullopt,
                                    catalog::DerivativeSpec{(measure / "p.jpg").string(), 2048, 80},
                                    catalog::DerivativeSpec{(measure / "t.jpg").string(), 512, 80},
                                    std::nullopt);
  const auto preview_bytes = static_cast<int64_t>(fs::file_size(measure / "p.jpg"));
  const auto thumb_bytes = static_cast<int64_t>(fs::file_size(measure / "t.jpg"));

  // Counts below 24 sample every group; 48 and 1000 sample every second and every 41st group.
  for (size_t groups : {10, 48, 1000}) {
    SCOPED_TRACE(groups);
    const auto positions = catalog::estimate_sample_positions(groups);
    const fs::path root = photos_ / fmt::format("groups-{}", groups);
    fs::create_directories(root);
    // `next` walks the ascending positions alongside `g`, so one comparison per group tells
    // whether it is sampled.
    size_t next = 0;
    for (size_t g = 0; g < groups; ++g) {
      const bool sampled = next < positions.size() && positions[next] == g;
      if (sampled) ++next;
      // The stems differ only in case, so the reply must show 2n files but n groups.
      for (const char* stem : {"g", "G"}) {
        const fs::path file = root / fmt::format("{}{:04}.jpg", stem, g);
        if (sampled) {
          fs::copy_file(source, file);
        } else {
          // Groups off the sample positions hold undecodable bytes: if the command sampled one of
          // them, `sampled` would drop below the number of positions.
          fx::write_bytes(file, "not a photo");
        }
      }
    }
    auto r = estimate(root);
    ASSERT_TRUE(r.ok) << r.value;
    const auto n = static_cast<int64_t>(groups);
    // Every sample decodes the same photo, so the averages equal the measured sizes; with 1000
    // groups the total is 1000 × (preview_bytes + thumb_bytes).
    EXPECT_EQ(r.value, (Json{{"files_seen", 2 * n},
                             {"groups", n},
                             {"sampled", positions.size()},
                             {"avg_preview_bytes", preview_bytes},
                             {"avg_thumb_bytes", thumb_bytes},
                             {"est_total_bytes", n * (preview_bytes + thumb_bytes)},
                             {"preview_dim", 2048},
                             {"preview_quality", 80}}));
    EXPECT_FALSE(scratch_left());
  }
}

TEST_F(Estimate, UsesThePreviewSettings) {
  ASSERT_TRUE(call("settings_set", {{"key", "catalog_preview_dim"}, {"value", "1600"}}).ok);
  ASSERT_TRUE(call("settings_set", {{"key", "catalog_preview_quality"}, {"value", "85"}}).ok);
  // One 2000 × 1000 photo, wider than the 1600 setting, so a single sample is taken and its
  // preview is scaled to the new size.
  fx::write_image(fx::gradient(2000, 1000), photos_ / "a.jpg");
  auto r = estimate(photos_.path());
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["preview_dim"], 1600);
  EXPECT_EQ(r.value["preview_quality"], 85);
  EXPECT_EQ(r.value["sampled"], 1);
  EXPECT_GT(r.value["avg_preview_bytes"].get<int64_t>(), r.value["avg_thumb_bytes"].get<int64_t>());
}

TEST_F(Estimate, RejectsWhatItCannotEstimate) {
  const fs::path file = fx::write_image(fx::gradient(20, 20), photos_ / "lone.jpg");
  const fs::path others = photos_ / "others";
  fs::create_directories(others);
  fx::write_bytes(others / "notes.txt", "text");
  fx::write_bytes(others / "clip.mov", "video");
  const fs::path broken = photos_ / "broken";
  fs::create_directories(broken);
  for (int i = 0; i < 5; ++i) fx::write_bytes(broken / fmt::format("b{}.jpg", i), "garbage");

  struct Case {
    fs::path root;
    std::string error;
  };
  // A plain file and an absent path both fail as "not a folder"; a folder holding only text and
  // video has no supported photos; five undecodable .jpg files are found but yield no sample.
  for (const auto& c :
       {Case{file, "not a folder: " + file.string()},
        Case{photos_ / "missing", "not a folder: " + (photos_ / "missing").string()},
        Case{others, "no supported photos found in " + others.string()},
        Case{broken, "could not generate sample previews from " + broken.string()}}) {
    auto r = estimate(c.root);
    EXPECT_FALSE(r.ok) << c.root;
    EXPECT_EQ(r.value, c.error);
  }
  EXPECT_FALSE(scratch_left());
}

}  // namespace
}  // namespace tessary
