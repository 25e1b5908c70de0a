// catalog_remove_assets and catalog_remove_folder on catalogs the real ingest builds on
// the system disk: rows and derivative files go, the photos stay.
#include <gtest/gtest.h>

#include <thread>

#include "catalog_listing/catalog_fixture.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
namespace fx = tessary::testing;
using ipc::Json;

// Each test builds its own tree below photos_ and checks the rows, the derivative files and the
// photos after removal.
class CatalogRemoval : public ::testing::Test, public fx::CatalogFixture {
 protected:
  // Counts the catalog's asset rows.
  int64_t assets() { return count("SELECT COUNT(*) FROM cat_assets"); }
  // True for an empty list, so a case that expects no files passes trivially.
  bool all_exist(const std::vector<fs::path>& files) {
    return std::all_of(files.begin(), files.end(), [](const fs::path& p) { return fs::exists(p); });
  }
  // Also true for an empty list.
  bool none_exist(const std::vector<fs::path>& files) {
    return std::none_of(files.begin(), files.end(),
                        [](const fs::path& p) { return fs::exists(p); });
  }
  fx::TempDir photos_;
};

TEST_F(CatalogRemoval, AssetsInChunks) {
  // 1,200 photos: one JPEG with a different tail each (decoders stop at its end).
  const fs::path root = photos_ / "many";
  fs::create_directories(root);
  // A JPEG decoder stops at the end marker, so the appended decimal number changes each file's
  // bytes and hash without changing the image. 1200 files give 1200 assets.
  fx::write_image(fx::gradient(8, 8), root / "base.jpg");
  const std::string base = fx::read_bytes(root / "base.jpg");
  // The base file is removed so that it is not ingested as a 1201st asset.
  fs::remove(root / "base.jpg");
  for (int i = 0; i < 1200; ++i) {
    fx::write_bytes(root / ("p" + std::to_string(i) + ".jpg"), base + std::to_string(i));
  }
  ingest_ok(root);
  ASSERT_EQ(assets(), 1200);
  const auto before = fx::snapshot(root);
  const auto files = derivative_files();
  // 2400 = a thumbnail and a preview for each asset.
  ASSERT_EQ(files.size(), 2400u);

  Json ids = Json::array();
  for (int i = 0; i < 1200; ++i) ids.push_back(asset_id(root / ("p" + std::to_string(i) + ".jpg")));
  // One thumbnail gone by hand beforehand; an unknown id and repeated ids count nothing.
  const int64_t first = ids[0];
  fs::path thumb;
  for (const auto& p : derivative_files_of(first)) {
    if (p.string().ends_with("-t.jpg")) thumb = p;
  }
  fs::remove(thumb);
  // The unknown id 999999, a second copy of the first id at the end, and a copy of ids[2] inserted
  // right after it all leave assets_removed at 1200.
  ids.push_back(999999);
  ids.push_back(first);
  ids.insert(ids.begin() + 3, ids[2]);

  EXPECT_EQ(ok("catalog_remove_assets", {{"assetIds", ids}}),
            (Json{{"assets_removed", 1200}, {"derivative_files_removed", 2399}}));
  EXPECT_EQ(assets(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cat_file_instances"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cat_derivatives"), 0);
  EXPECT_TRUE(none_exist(files));
  // Only files go; the directory that held them remains.
  EXPECT_TRUE(fs::is_directory(files[0].parent_path())) << "derivative folders stay";
  EXPECT_EQ(fx::snapshot(root), before) << "photos untouched";

  // An empty id list succeeds with zero counts.
  EXPECT_EQ(ok("catalog_remove_assets", {{"assetIds", Json::array()}}),
            (Json{{"assets_removed", 0}, {"derivative_files_removed", 0}}));
  // One string among integers rejects the whole call.
  EXPECT_EQ(error("catalog_remove_assets", {{"assetIds", {1, "2"}}}),
            "invalid args `assetIds` for command `catalog_remove_assets`: invalid type: string "
            "\"2\", expected i64");
}

// The folder names sit next to Team as a prefix (Teams, Team 2), in another case (team), or with
// LIKE wildcards (Team_A, Team%). Team/both.jpg and Backup/both.jpg have the same width and so one
// asset, which gives 9 assets from 10 files.
TEST_F(CatalogRemoval, FolderScopes) {
  const fs::path root = photos_ / "shoot";
  write_tree(root, {{"Team/a.jpg", 30},
                    {"Team/sub/b.jpg", 31},
                    {"Teams/c.jpg", 32},
                    {"Team 2/d.jpg", 33},
                    {"team/e.jpg", 34},
                    {"Team_A/f.jpg", 35},
                    {"Team-A/g.jpg", 36},
                    {"Team%/h.jpg", 37},
                    {"Team/both.jpg", 50},
                    {"Backup/both.jpg", 50}});
  ingest_ok(root);
  ASSERT_EQ(assets(), 9);
  const auto before = fx::snapshot(root);
  const int64_t disk = volume_id("/");
  // The trailing '/' lets each case append a folder name directly.
  const std::string rel = root.relative_path().string() + "/";

  // An orphan from before: removed, its files deleted and counted, by any folder removal.
  const int64_t orphan = asset_id(root / "Team 2/d.jpg");
  const auto orphan_files = derivative_files_of(orphan);
  {
    auto conn = db().writer();
    conn->exec("DELETE FROM cat_file_instances WHERE asset_id = " + std::to_string(orphan));
  }

  struct Case {
    std::string folder;
    int64_t removed;
    std::vector<std::string> gone;  // files whose assets left the catalog
  };
  // The cases run in order. Team_A removes f.jpg plus the orphan, for 2. "Team/" matches nothing.
  // Team takes a.jpg and sub/b.jpg but not Teams, Team 2 or team. both.jpg only loses its Team
  // instance, so that case removes 2, not 3.
  const Case cases[] = {
      {rel + "Team_A", 2, {"Team_A/f.jpg"}},  // and the orphan
      {rel + "Team%", 1, {"Team%/h.jpg"}},
      {rel + "Team/", 0, {}},  // a trailing '/' is no folder
      {rel + "Team", 2, {"Team/a.jpg", "Team/sub/b.jpg"}},
      {rel + "nowhere", 0, {}},
  };
  std::vector<std::string> gone;
  for (const auto& c : cases) {
    std::vector<fs::path> files;
    for (const auto& g : c.gone) {
      auto f = derivative_files_of(asset_id(root / g));
      files.insert(files.end(), f.begin(), f.end());
    }
    // This is true only for the Team_A case: it removes 2 assets while naming one file, and it is
    // where the orphan goes. Later cases find no orphan left.
    if (c.removed == 2 && c.gone.size() == 1)
      files.insert(files.end(), orphan_files.begin(), orphan_files.end());
    ASSERT_TRUE(all_exist(files)) << c.folder;
    EXPECT_EQ(ok("catalog_remove_folder", {{"volumeId", disk}, {"folder", c.folder}}),
              (Json{{"folder", c.folder},
                    {"assets_removed", c.removed},
                    {"derivative_files_removed", files.size()}}))
        << c.folder;
    EXPECT_TRUE(none_exist(files)) << c.folder;
    gone.insert(gone.end(), c.gone.begin(), c.gone.end());
  }
  for (const char* kept : {"Teams/c.jpg", "team/e.jpg", "Team-A/g.jpg", "Backup/both.jpg"}) {
    EXPECT_GT(asset_id(root / kept), 0) << kept;
  }
  for (const auto& g : gone) EXPECT_EQ(asset_id(root / g), -1) << g;
  // The photo kept in Backup keeps its asset and derivative files.
  EXPECT_EQ(asset_id(root / "Team/both.jpg"), -1);
  const int64_t both = asset_id(root / "Backup/both.jpg");
  EXPECT_EQ(derivative_files_of(both).size(), 2u);
  EXPECT_TRUE(all_exist(derivative_files_of(both)));
  EXPECT_EQ(assets(), 4);
  EXPECT_EQ(fx::snapshot(root), before) << "photos untouched";
}

// The orphan sweep of a folder removal never takes an asset that an ingest running at the
// same time is writing.
TEST_F(CatalogRemoval, SweepsBesideARunningIngest) {
  // Sixty images with widths 20 to 79 give 60 distinct assets.
  const fs::path root = photos_ / "busy";
  fs::create_directories(root);
  for (int i = 0; i < 60; ++i) {
    fx::write_image(fx::gradient(20 + i, 20), root / ("p" + std::to_string(i) + ".jpg"));
  }
  std::atomic<int> sweeps{0};
  // On every event of the ingest phase, a folder removal runs while the ingest is writing. Its
  // orphan sweep must succeed and remove nothing, even though assets being written may not have
  // their instances yet.
  events().set_hook([&](const nlohmann::ordered_json& e) {
    if (e["phase"] != "ingest") return;
    auto r = call("catalog_remove_folder", {{"volumeId", 1}, {"folder", "no/such/folder"}});
    EXPECT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["assets_removed"], 0);
    sweeps.fetch_add(1);
  });
  ingest_ok(root);
  // The hook captures `sweeps` by reference, so it is cleared before the test's locals go away.
  events().set_hook(nullptr);
  // At least one sweep must have run during the ingest, and all 60 assets and their 120 derivative
  // files must survive.
  EXPECT_GT(sweeps.load(), 0);
  EXPECT_EQ(assets(), 60);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cat_derivatives"), 120);
}

}  // namespace
}  // namespace tessary
