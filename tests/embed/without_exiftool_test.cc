// Stamping where no ExifTool can be found. ExifTool is looked for beside the running
// program, so the checks run in a second copy of this test program, linked into a folder
// of its own with nothing beside it.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/error.h"
#include "embed/embed_fixture.h"
#include "exif/exiftool.h"
#include "jobs/embed_job.h"
#include "support/log_capture.h"
#include "support/photo_fixtures.h"

namespace tessary::testing {
namespace {

// The copy is told apart from the ordinary run by whether this environment variable exists; the
// launcher below sets it to "1".
constexpr const char* kChildSwitch = "TESSARY_EMBED_TEST_WITHOUT_EXIFTOOL";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class WithoutExifTool : public EmbedFixture {
 protected:
  void SetUp() override {
    // In the ordinary run these checks skip, and the launcher test starts the copy that runs them,
    // where the switch is set.
    if (std::getenv(kChildSwitch) == nullptr) GTEST_SKIP() << "runs in the copy started below";
  }
};

TEST_F(WithoutExifTool, NothingIsWrittenAndOnlyTheCommandsSaySo) {
  // Precondition: if the locator found a program here, the rest would test a reachable ExifTool
  // instead of a missing one.
  ASSERT_THROW(exif::exiftool_path(app().resources), Error) << "ExifTool is reachable here";
  const fs::path a = dir_ / "a.jpg";
  write_test_image(a);
  const auto job_id = job("J1");
  const auto id = scan(job_id, {a})[0];
  const auto ann = subject("Ann Lee");
  tag(id, {ann});
  const auto face = detection(id, ann);
  const std::string bytes = read_file(a), before = raw_row(id);

  {
    // Both captures end with this block, so the empty-text checks cover only the embed done on
    // confirming a detection.
    LogCapture confirm_log(jobs::kProcessingLogTarget), job_log(jobs::kPipelineLogTarget);
    jobs::embed_on_confirm(db(), app(), face);
    EXPECT_EQ(confirm_log.text(), "");
    EXPECT_EQ(job_log.text(), "");
  }
  EXPECT_EQ(read_file(a), bytes);
  EXPECT_EQ(raw_row(id), before);

  struct Attempt {
    const char* command;
    ipc::Json args;
  } attempts[] = {{"processing_embed_job", {{"jobId", job_id}}},
                  {"processing_exiftool_version", ipc::Json::object()}};
  for (const auto& c : attempts) {
    // Only these explicit commands report the missing program, and both must give the same leading
    // text.
    EXPECT_TRUE(error(c.command, c.args).starts_with("exiftool binary not found.")) << c.command;
  }
  EXPECT_EQ(read_file(a), bytes);
  EXPECT_EQ(raw_row(id), before);
  // Neither failed command may leave progress behind.
  EXPECT_TRUE(progress().empty());
}

TEST(WithoutExifToolRun, ChecksPassInACopyOfThisProgramWithNothingBesideIt) {
  // The copy skips this launcher so it does not start yet another copy of itself.
  if (std::getenv(kChildSwitch) != nullptr) GTEST_SKIP() << "this is the copy";
  TempDir dir;
  // The running program's own path, read through the Linux /proc link.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path copy = dir / self.filename();
  std::error_code ec;
  // A hard link avoids copying the program; where linking fails, for example across file systems,
  // the bytes are copied instead.
  fs::create_hard_link(self, copy, ec);
  if (ec) fs::copy_file(self, copy);
  platform::ProcessOptions opts;
  // Not searching PATH and running in the bare folder leave the copy nothing beside it to find.
  opts.search_path = false;
  opts.cwd = dir.path();
  opts.env = {{kChildSwitch, "1"}};
  auto r = platform::run_process({copy.string(), "--gtest_filter=WithoutExifTool.*"}, opts, {},
                                 std::chrono::minutes(5));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Exit code 0 alone also follows when the filter matches nothing, so the summary line shows that
  // exactly one test ran.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tessary::testing
