// Stamping where no ExifTool can be found: this test program has no binaries/exiftool
// beside it and does not look above its working folder.
#include <fstream>

#include "core/error.h"
#include "embed/embed_fixture.h"
#include "exif/exiftool.h"
#include "jobs/embed_job.h"
#include "support/log_capture.h"
#include "support/photo_fixtures.h"

namespace tessary::testing {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// No setup of its own: this program has no ExifTool beside it, so its checks run directly, unlike
// the copy-based variant.
class WithoutExifTool : public EmbedFixture {};

TEST_F(WithoutExifTool, NothingIsWrittenAndOnlyTheCommandsSaySo) {
  ASSERT_THROW(exif::exiftool_path(app().resources), Error) << "ExifTool is reachable here";
  const fs::path a = dir_ / "a.jpg";
  write_test_image(a);
  const auto job_id = job("J1");
  const auto id = scan(job_id, {a})[0];
  const auto ann = subject("Ann Lee");
  tag(id, {ann});
  const auto face = detection(id, ann);
  // Snapshots of the photo's bytes and its database row, compared after each attempt to show that
  // nothing was written.
  const std::string bytes = read_file(a), before = raw_row(id);

  {
    LogCapture confirm_log(jobs::kProcessingLogTarget), job_log(jobs::kPipelineLogTarget);
    // Confirming a detection without ExifTool must stay silent on both log targets.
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
    // Each command names its own failure; the loop message tells which one differed.
    EXPECT_TRUE(error(c.command, c.args).starts_with("exiftool binary not found.")) << c.command;
  }
  EXPECT_EQ(read_file(a), bytes);
  EXPECT_EQ(raw_row(id), before);
  // A failed command leaves no progress entries.
  EXPECT_TRUE(progress().empty());
}

}  // namespace
}  // namespace tessary::testing
