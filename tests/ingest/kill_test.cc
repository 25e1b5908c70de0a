// A catalog ingest killed with SIGKILL halfway leaves a sound catalog: the database passes
// its integrity check, no asset is without files, and the next ingest completes it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "catalog/fixtures.h"
#include "platform/process.h"
#include "support/cli.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// A fresh read-only connection per query keeps nothing open across the kill; the 5000 ms busy
// timeout lets a read wait out the child's write lock instead of failing at once.
int64_t scalar(const fs::path& db, const std::string& sql) {
  SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
  conn.setBusyTimeout(5000);
  return conn.execAndGet(sql).getInt64();
}

TEST(CatalogIngestKill, KilledHalfwayThenCompletedByTheNextRun) {
  TempDir home, photos;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    // Each image has its own width (600 to 899) and its own stem, so all 300 files are separate
    // groups with different contents.
    write_image(gradient(600 + i, 400), photos / ("IMG_" + std::to_string(1000 + i) + ".jpg"));
  }
  const fs::path db = home / ".local/share/com.morvane.tessary/morvane-local.db";
  const std::string args = nlohmann::json{{"root", photos.path().string()}}.dump();

  platform::ProcessOptions options;
  options.search_path = false;
  // With these cleared, the child's data folder falls back to the one under --home that db names.
  options.unset_env = {"XDG_DATA_HOME", "XDG_CACHE_HOME"};
  auto child = platform::Child::spawn({cli_path(), "--home", home.path().string(), "invoke",
                                       "catalog_ingest", args},
                                      options);
  // Kill once some groups are written and well before all are.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  int64_t written = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Until the child has created the file there is nothing to query.
    if (!fs::exists(db)) continue;
    try {
      written = scalar(db, "SELECT COUNT(*) FROM cat_file_instances");
    } catch (const std::exception&) {
      continue;  // the schema is still being made
    }
    // 20 of 300 file rows means some groups are committed while the kill still lands well before
    // the end.
    if (written >= 20) break;
  }
  // SIGKILL cannot be caught, so the ingest gets no chance to finish or close the database; the
  // disk holds what a crash leaves.
  child.send_signal(SIGKILL);
  auto end = child.communicate({}, std::chrono::seconds(30));
  // Had the child already exited, nothing here would test an interrupted run.
  ASSERT_EQ(end.term_signal, SIGKILL) << "the ingest ended before the kill: " << end.out;
  // Also fails when the five-minute deadline ran out before 20 rows appeared.
  ASSERT_GE(written, 20);

  {
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(conn.execAndGet("PRAGMA integrity_check").getString(), "ok");
    const int64_t assets = conn.execAndGet("SELECT COUNT(*) FROM cat_assets").getInt64();
    EXPECT_GT(assets, 0);
    // Fewer than kFiles assets shows the kill came before the ingest finished.
    EXPECT_LT(assets, kFiles);
    // Every committed asset must have at least one file instance row, so an asset is never saved
    // without its files.
    EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM cat_assets a WHERE NOT EXISTS (SELECT 1 "
                              "FROM cat_file_instances fi WHERE fi.asset_id = a.id)")
                  .getInt64(),
              0);
  }

  auto r = invoke_cli(home.path(), "catalog_ingest", args, "off");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["groups"], kFiles);
  EXPECT_EQ(report["hash_errors"], nlohmann::json::array());
  EXPECT_EQ(report["derivative_errors"], nlohmann::json::array());
  // Each of the 300 groups is counted once across new, existing and unchanged, whatever the killed
  // run left behind.
  EXPECT_EQ(report["new_assets"].get<int>() + report["existing_assets"].get<int>() +
                report["skipped_unchanged"].get<int>(),
            kFiles);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM cat_assets"), kFiles);
  // Two derivatives per asset: 600 rows for 300 assets.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM cat_derivatives"), 2 * kFiles);
}

}  // namespace
}  // namespace tessary::testing
