// The launch sweep in the real program: tessary-cli runs the same setup as the app.
#include <chrono>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "ipc/payload.h"
#include "support/cli.h"
#include "support/exiftool_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

TEST(LaunchSweep, AStartWithAPromotedRootLogsTheSummaryAfterItsWait) {
  TempDir home;
  auto root = home / "Shoot";
  std::filesystem::create_directories(root);
  write_test_image(root / "a.jpg");
  exiftool_write(root / "a.jpg", {"-XMP-dc:Title=Opening"});
  auto promote =
      invoke_cli(home.path(), "index_promote_root", ipc::Json{{"rootPath", root.string()}}.dump());
  ASSERT_EQ(promote.exit_code, 0) << promote.err;

  platform::ProcessOptions options;
  options.unset_env = {"TESSARY_LOG"};
  auto started = std::chrono::steady_clock::now();
  auto child =
      platform::Child::spawn({cli_path(), "--home", home.path().string(), "serve"}, options);
  ASSERT_EQ(child.read_line(std::chrono::seconds(30)), R"({"ready":true})");
  // The sweep starts after its wait; ExifTool then takes its time on a busy machine. Once
  // the row is in the index, the summary line follows it at once.
  std::this_thread::sleep_until(started + std::chrono::seconds(4));
  const auto db_file = home / ".local/share/com.morvane.tessary/morvane-local.db";
  auto indexed = [&] {
    try {
      SQLite::Database db(db_file.string(), SQLite::OPEN_READONLY);
      return db.execAndGet("SELECT COUNT(*) FROM photo_index").getInt() > 0;
    } catch (const std::exception&) {
      return false;
    }
  };
  for (int i = 0; i < 600 && !indexed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto r = child.communicate(R"({"id":1,"cmd":"search_index","args":{"query":{"title":"open"}}})"
                             "\n",
                             std::chrono::seconds(30));
  EXPECT_NE(r.err.find("launch_sweep: starting over 1 root(s)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("launch_sweep: done — indexed 1, skipped 0 unchanged, 0 failed across 1 "
                       "root(s)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find(root.string() + "/a.jpg"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tessary::testing
