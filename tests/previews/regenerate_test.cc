// catalog_regenerate_previews and catalog_preview_stats through the command table, on
// catalogs built by the real ingest from images the tests write, with the real pipeline.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <map>

#include "catalog/ingest.h"
#include "catalog/regenerate.h"
#include "ingest/ingest_fixture.h"
#include "previews/previews_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
namespace fx = tessary::testing;
using ipc::Json;

// Expected reply of catalog_preview_stats: how many previews exist, how many match the current
// settings, and those settings.
Json stats(int total, int matching, int dim, int quality) {
  return Json{
      {"total", total}, {"matching", matching}, {"preview_dim", dim}, {"preview_quality", quality}};
}

// Expected reply of catalog_regenerate_previews, with the fields in the order the command returns
// them.
Json report(int total, int regenerated, int offline, int current, int errors, bool cancelled,
            int dim, int quality) {
  return Json{{"total", total},
              {"regenerated", regenerated},
              {"skipped_offline", offline},
              {"skipped_current", current},
              {"errors", errors},
              {"cancelled", cancelled},
              {"preview_dim", dim},
              {"preview_quality", quality}};
}

// A catalog built by the real ingest, with the calls the tests make on it.
class RegenerateCatalog : public fx::IngestFixture {
 public:
  // Distinct JPEGs (their sizes differ), so each is its own asset.
  void write_jpegs(const fs::path& dir, int n, int first = 0) {
    fs::create_directories(dir);
    for (int i = first; i < first + n; ++i) {
      // Width 40 + i makes every file different, so ingest never joins two files into one asset.
      fx::write_image(fx::gradient(40 + i, 30), dir / ("p" + std::to_string(1000 + i) + ".jpg"));
    }
  }

  void set_setting(const std::string& key, const std::string& value) {
    auto r = call("settings_set", {{"key", key}, {"value", value}});
    ASSERT_TRUE(r.ok) << r.value;
  }

  Json regenerate(bool force) {
    // Clearing the events first means regenerate_progress sees only this run's progress.
    events().clear();
    auto r = call("catalog_regenerate_previews", {{"force", force}});
    EXPECT_TRUE(r.ok) << r.value;
    return r.value;
  }

  Json preview_stats() {
    auto r = call("catalog_preview_stats");
    EXPECT_TRUE(r.ok) << r.value;
    return r.value;
  }

  void ingest_ok(const fs::path& root) {
    auto r = ingest(root);
    ASSERT_TRUE(r.ok) << r.value;
  }

  struct Preview {
    std::string path;
    int64_t gen_dim = 0;
  };
  // The preview row of the asset that `file` belongs to.
  Preview preview_of(const fs::path& file) {
    // The file's path with its root removed is matched against `rel_path`; with no matching row an
    // empty Preview comes back.
    auto conn = db().writer();
    SQLite::Statement q(*conn,
                        "SELECT d.file_path, d.gen_dim FROM cat_derivatives d JOIN "
                        "cat_file_instances fi ON fi.asset_id = d.asset_id WHERE d.kind = "
                        "'preview' AND fi.rel_path = ?1");
    q.bind(1, file.relative_path().string());
    if (!q.executeStep()) return {};
    return {q.getColumn(0).getString(), q.getColumn(1).getInt64()};
  }

  std::vector<uint64_t> regenerate_progress() {
    std::vector<uint64_t> out;
    for (const auto& e : events().progress()) {
      if (e["phase"] != "regenerate") continue;
      // Regeneration progress never names a current file.
      EXPECT_EQ(e["current"], "");
      out.push_back(e["done"].get<uint64_t>());
    }
    return out;
  }

  // Which copy a one-asset catalog's preview is rebuilt from, read by its width; -1 when
  // the asset was skipped as offline. The ingested copy is replaced by the listed rows.
  struct Copy {
    std::string role;
    int width;  // 0: the file does not exist
    bool online_drive;
  };
  // Ingest creates the asset and its online volume from first.jpg; an unplugged volume with no
  // mount path is then added and every file row replaced by `copies`. first.jpg is deleted before
  // the forced run, so only a listed copy can be the source, and the copies' widths (30, 40, 50)
  // name which one was used.
  int rebuild_from(const std::vector<Copy>& copies) {
    const fs::path root = photos_ / "one";
    fs::create_directories(root);
    const fs::path first = fx::write_image(fx::gradient(10, 10), root / "first.jpg");
    EXPECT_TRUE(ingest(root).ok);
    {
      auto conn = db().writer();
      const int64_t asset = conn->execAndGet("SELECT id FROM cat_assets").getInt64();
      const int64_t volume = conn->execAndGet("SELECT id FROM cat_volumes").getInt64();
      const std::string mount = conn->execAndGet("SELECT mount_path FROM cat_volumes").getString();
      conn->exec(
          "INSERT INTO cat_volumes (volume_uuid, label, mount_path) VALUES "
          "('unplugged-card', 'CARD', NULL)");
      const int64_t offline = conn->getLastInsertRowid();
      conn->exec("DELETE FROM cat_file_instances");
      for (size_t i = 0; i < copies.size(); ++i) {
        const fs::path file = root / ("copy" + std::to_string(i) + ".jpg");
        // A width of 0 writes no file, yet its row is still inserted, so the regeneration must
        // notice the file is missing.
        if (copies[i].width > 0) fx::write_image(fx::gradient(copies[i].width, 20), file);
        SQLite::Statement q(*conn,
                            "INSERT INTO cat_file_instances (asset_id, volume_id, rel_path, "
                            "filename, bytes, role) VALUES (?1, ?2, ?3, ?4, 1, ?5)");
        q.bind(1, asset);
        q.bind(2, copies[i].online_drive ? volume : offline);
        q.bind(3, catalog::path_on_volume(file.string(), mount));
        q.bind(4, file.filename().string());
        q.bind(5, copies[i].role);
        q.exec();
      }
    }
    fs::remove(first);
    const Json r = regenerate(true);
    // An asset with no usable copy is counted as skipped offline instead of regenerated.
    if (r["skipped_offline"] == 1) return -1;
    EXPECT_EQ(r["regenerated"], 1) << r;
    auto conn = db().writer();
    const std::string preview =
        conn->execAndGet("SELECT file_path FROM cat_derivatives WHERE kind = 'preview'")
            .getString();
    return fx::image_size(preview).width;
  }

  fx::TempDir photos_;
};

class Regenerate : public ::testing::Test, public RegenerateCatalog {};

TEST_F(Regenerate, RebuildsExactlyThePreviewsMadeAtOtherSettings) {
  // An empty catalog already reports the default settings of 2048 and 80.
  EXPECT_EQ(preview_stats(), stats(0, 0, 2048, 80));

  // Three assets at the default 2048, one of them large enough to show the new size.
  const fs::path a = photos_ / "a";
  write_jpegs(a, 2);
  // A 3000-pixel-wide photo, so the preview's width shows the size it was made at: 2048 now, 2560
  // after the rebuild.
  const fs::path big = fx::write_image(fx::gradient(3000, 2000), a / "big.jpg");
  ingest_ok(a);
  EXPECT_EQ(fx::image_size(preview_of(big).path).width, 2048);

  // Two more at 2560.
  set_setting("catalog_preview_dim", "2560");
  const fs::path b = photos_ / "b";
  write_jpegs(b, 2, 10);
  ingest_ok(b);
  // Five previews, and only the two made at 2560 match.
  EXPECT_EQ(preview_stats(), stats(5, 2, 2560, 80));

  // Without force only the three stale previews are rebuilt; the two current ones are skipped.
  EXPECT_EQ(regenerate(false), report(5, 3, 0, 2, 0, false, 2560, 80));
  EXPECT_EQ(preview_stats(), stats(5, 5, 2560, 80));
  const Preview rebuilt = preview_of(big);
  EXPECT_EQ(rebuilt.gen_dim, 2560);
  EXPECT_EQ(fx::image_size(rebuilt.path).width, 2560);
  // Five items, fewer than 25, give only the closing progress event.
  EXPECT_EQ(regenerate_progress(), std::vector<uint64_t>{5});

  // Nothing is stale now; force rebuilds everything that has a copy.
  EXPECT_EQ(regenerate(false), report(5, 0, 0, 5, 0, false, 2560, 80));
  EXPECT_EQ(regenerate(true), report(5, 5, 0, 0, 0, false, 2560, 80));
}

TEST_F(Regenerate, APreviewIsCurrentOnlyWithItsValuesAndItsFile) {
  const fs::path root = photos_ / "shoot";
  write_jpegs(root, 3);
  ingest_ok(root);
  // One preview loses its file and another its recorded quality; the third is untouched.
  const fs::path gone = root / "p1000.jpg", unknown = root / "p1001.jpg";
  fs::remove(preview_of(gone).path);
  const std::string unknown_preview = preview_of(unknown).path;
  {
    auto conn = db().writer();
    SQLite::Statement q(*conn,
                        "UPDATE cat_derivatives SET gen_quality = NULL WHERE kind = 'preview' "
                        "AND file_path = ?1");
    q.bind(1, unknown_preview);
    ASSERT_EQ(q.exec(), 1);
  }
  // The missing file and the NULL quality each make a preview stale, so two are rebuilt and one
  // stays current.
  EXPECT_EQ(regenerate(false), report(3, 2, 0, 1, 0, false, 2048, 80));
  EXPECT_TRUE(fs::is_regular_file(preview_of(gone).path));
  EXPECT_EQ(preview_stats(), stats(3, 3, 2048, 80));
}

TEST_F(Regenerate, ProgressEveryTwentyFiveItemsAndOnceAtTheEnd) {
  const fs::path root = photos_ / "sixty";
  write_jpegs(root, 60);
  ingest_ok(root);
  EXPECT_EQ(regenerate(true), report(60, 60, 0, 0, 0, false, 2048, 80));
  auto done = regenerate_progress();
  // 60 items give events after 25 and 50 and a closing one at 60.
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done.back(), 60u);
  // Only the closing event's place is fixed; the other two are sorted before comparing, so their
  // order is not checked.
  std::sort(done.begin(), done.end() - 1);
  EXPECT_EQ(done, (std::vector<uint64_t>{25, 50, 60}));
  for (const auto& e : events().progress()) EXPECT_EQ(e["total"], 60);
}

TEST_F(Regenerate, OneCatalogTaskAtATime) {
  const fs::path root = photos_ / "sixty";
  write_jpegs(root, 60);

  // A regeneration asked for while an ingest runs is refused; the ingest goes on.
  std::atomic<bool> asked{false};
  std::optional<fx::CommandReply> during_ingest;
  events().set_hook([&](const nlohmann::ordered_json& e) {
    // `exchange` lets only the first ingest event start the rival call, although the hook runs for
    // every event.
    if (e["phase"] == "ingest" && !asked.exchange(true)) {
      during_ingest = call("catalog_regenerate_previews", {{"force", false}});
    }
  });
  auto ingested = ingest(root);
  ASSERT_TRUE(ingested.ok) << ingested.value;
  EXPECT_EQ(ingested.value["new_assets"], 60);
  ASSERT_TRUE(during_ingest.has_value());
  EXPECT_FALSE(during_ingest->ok);
  EXPECT_EQ(during_ingest->value, "A catalog task is already running — watch the tasks tray.");

  // While a regeneration runs, a second one and an ingest are refused, and the ingest's
  // cancel command stops it after the items in hand.
  std::optional<fx::CommandReply> second, ingest_meanwhile;
  // Reset so the new hook fires once on the first regeneration event.
  asked = false;
  events().set_hook([&](const nlohmann::ordered_json& e) {
    if (e["phase"] == "regenerate" && !asked.exchange(true)) {
      second = call("catalog_regenerate_previews", {{"force", true}});
      ingest_meanwhile = call("catalog_ingest", {{"root", root.string()}});
      // The ingest's cancel command also stops a regeneration that is running.
      call("catalog_ingest_cancel");
    }
  });
  const Json cancelled = regenerate(true);
  // Removing the hook keeps later runs from starting rival calls again.
  events().set_hook(nullptr);
  ASSERT_TRUE(second.has_value() && ingest_meanwhile.has_value());
  EXPECT_EQ(second->value, "A catalog task is already running — watch the tasks tray.");
  EXPECT_EQ(ingest_meanwhile->value, "A catalog ingest is already running — watch the tasks tray.");
  EXPECT_EQ(cancelled["cancelled"], true);
  EXPECT_EQ(cancelled["total"], 60);
  EXPECT_LT(cancelled["regenerated"].get<int>(), 60);
  // The cancel arrives during the first progress event, so the items already in hand, at least 25,
  // are still finished before it stops.
  EXPECT_GE(cancelled["regenerated"].get<int>(), 25);
  // Even a cancelled run ends with a progress event at the full total.
  EXPECT_EQ(regenerate_progress().back(), 60u);

  // The flags are free again: the next run clears the cancel request and finishes.
  EXPECT_EQ(regenerate(true), report(60, 60, 0, 0, 0, false, 2048, 80));
}

TEST_F(Regenerate, UnreadableRowsRejectWithTheDatabaseTextAndFreeTheTask) {
  const fs::path root = photos_ / "shoot";
  write_jpegs(root, 2);
  ingest_ok(root);
  {
    auto conn = db().writer();
    // Text in an integer column makes reading the preview rows fail.
    conn->exec("UPDATE cat_derivatives SET gen_dim = 'large' WHERE kind = 'preview'");
  }
  auto r = call("catalog_regenerate_previews", {{"force", false}});
  EXPECT_FALSE(r.ok);
  // The database library's message is returned as the error text.
  EXPECT_EQ(r.value, "Invalid column type Text at index: 5, name: gen_dim");
  {
    auto conn = db().writer();
    conn->exec("UPDATE cat_derivatives SET gen_dim = 1600 WHERE kind = 'preview'");
  }
  // The failed run freed the task, and every stored dim is now 1600, so both previews are stale.
  EXPECT_EQ(regenerate(false), report(2, 2, 0, 0, 0, false, 2048, 80));
}

TEST_F(Regenerate, FailedRebuildsCountAsErrorsAndKeepTheOldPreviews) {
  const fs::path root = photos_ / "thirty";
  write_jpegs(root, 30);
  ingest_ok(root);
  std::map<std::string, std::string> old_previews;
  for (int i = 0; i < 30; ++i) {
    const fs::path photo = root / ("p" + std::to_string(1000 + i) + ".jpg");
    const std::string preview = preview_of(photo).path;
    old_previews[preview] = fx::read_bytes(preview);
    // The sources become unreadable after ingest, so every forced rebuild fails.
    fx::write_bytes(photo, "not a jpeg any more");
  }

  fx::CaughtWarnings warnings;
  EXPECT_EQ(regenerate(true), report(30, 0, 0, 0, 30, false, 2048, 80));
  // 30 failures are expected to log 25 warnings that start with "regenerate ".
  EXPECT_EQ(warnings.lines_starting("regenerate ").size(), 25u);
  for (const auto& [path, bytes] : old_previews) EXPECT_EQ(fx::read_bytes(path), bytes) << path;
  // A failed rebuild must leave no temporary file among the derivatives.
  for (const auto& e : fs::recursive_directory_iterator(home_ / "data" / "catalog-derivatives")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

TEST_F(Regenerate, SourceIsJpegThenOriginalThenRawOnAnOnlineDrive) {
  struct Case {
    const char* name;
    std::vector<Copy> copies;
    int expected_width;
  };
  // Preference runs jpeg, then original, then raw, but only for a copy whose file exists on an
  // online volume.
  const std::vector<Case> cases = {
      {"original before raw", {{"raw", 30, true}, {"original", 40, true}}, 40},
      {"jpeg before original", {{"original", 40, true}, {"jpeg", 50, true}}, 50},
      {"missing file falls back", {{"jpeg", 0, true}, {"raw", 30, true}}, 30},
      {"offline copy falls back", {{"jpeg", 50, false}, {"original", 40, true}}, 40},
      {"all copies offline", {{"jpeg", 50, false}, {"raw", 30, false}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh catalog.
    RegenerateCatalog fresh;
    EXPECT_EQ(fresh.rebuild_from(c.copies), c.expected_width);
  }
}

}  // namespace
}  // namespace tessary
