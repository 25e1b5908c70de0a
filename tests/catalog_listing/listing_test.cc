// catalog_list, catalog_asset_detail, catalog_stats, catalog_folders and
// catalog_subfolders on a catalog the real ingest builds from a tree on the system disk.
#include <gtest/gtest.h>

#include "catalog/rows.h"
#include "catalog_listing/catalog_fixture.h"
#include "support/cli.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
namespace fx = tessary::testing;
using ipc::Json;

// The tree lives in a temporary folder on the system disk, so every file sits on the volume
// mounted at "/".
class CatalogListing : public ::testing::Test, public fx::CatalogFixture {
 protected:
  void SetUp() override {
    // rel_ has no leading '/', because on the "/" volume a catalog folder is the path relative to
    // the root. For example, /tmp/abc/lib becomes tmp/abc/lib.
    root_ = photos_ / "lib";
    rel_ = root_.relative_path().string();
    // IMG_0012.CR2 and IMG_0012.JPG share a folder and a stem and become one asset, so the 16
    // files give 15 assets. The folder names pair LIKE wildcards against look-alikes ('_' and '-',
    // '%' and a space, case) and add a Unicode name and mixed-case sort names. h.jpg and k.jpg
    // have no date.
    write_tree(root_, {
                          {"2024/IMG_0012.CR2", 0, "", {}},
                          {"2024/IMG_0012.JPG", 30, "2024:06:01 10:00:00", {}},
                          {"2024/Game1/IMGX0012.jpg", 31, "2024:06:02 10:00:00", {}},
                          {"2024/Game1/Half2/c.jpg", 32, "2024:06:03 10:00:00", {}},
                          {"2024-old/d.jpg", 33, "2023:01:01 00:00:00", {"Zoe Quist"}},
                          {"Team_A/e.jpg", 34, "2022:01:01 00:00:00", {}},
                          {"Team_A/x/e2.jpg", 35, "2022:01:02 00:00:00", {}},
                          {"Team-A/f.jpg", 36, "2022:01:03 00:00:00", {}},
                          {"Team-A/y/f2.jpg", 37, "2022:01:04 00:00:00", {}},
                          {"team_a/g.jpg", 38, "2022:01:05 00:00:00", {}},
                          {"100%/h.jpg", 39, "", {}},
                          {"100 big/k.jpg", 40, "", {}},
                          {"Été/Match/i.jpg", 41, "2021:01:01 00:00:00", {}},
                          {"sort/gamma/s1.jpg", 42, "2020:01:01 00:00:00", {}},
                          {"sort/alpha/s2.jpg", 43, "2020:01:02 00:00:00", {}},
                          {"sort/Beta/s3.jpg", 44, "2020:01:03 00:00:00", {}},
                      });
    ingest_ok(root_);
    // disk_ is the system disk's volume; the folder filters below pair it with rel_.
    disk_ = volume_id("/");
  }

  // By default there are 100 rows from offset 0, enough for all 15 assets. Keys in `extra` replace
  // or add to these.
  Json filter(Json extra = Json::object()) {
    Json f = {{"limit", 100}, {"offset", 0}};
    f.update(extra);
    return f;
  }

  fx::TempDir photos_;
  fs::path root_;
  std::string rel_;  // the tree's folder relative to the drive's root
  int64_t disk_ = 0;
};

using Names = std::vector<std::string>;

// This is newest capture first. IMG_0012.CR2 gets 2024:06:01 from its JPEG sibling, and the two
// undated assets are left out.
const Names kAllByDate = {"c.jpg",  "IMGX0012.jpg", "IMG_0012.CR2", "d.jpg", "g.jpg",
                          "f2.jpg", "f.jpg",        "e2.jpg",       "e.jpg", "i.jpg",
                          "s3.jpg", "s2.jpg",       "s1.jpg"};

TEST_F(CatalogListing, FiltersAndPages) {
  // Undated assets come last, the most recently added first.
  auto all = ok("catalog_list", {{"filter", filter()}});
  // 15 = 13 dated + 2 undated.
  ASSERT_EQ(all.size(), 15u);
  Names dated;
  for (size_t i = 0; i < 13; ++i) dated.push_back(all[i]["filename"]);
  EXPECT_EQ(dated, kAllByDate);
  // Undated rows are ordered by asset id, highest first. Which of h.jpg and k.jpg was ingested
  // first is not fixed, so only the names are compared after sorting.
  EXPECT_GT(all[13]["asset_id"].get<int64_t>(), all[14]["asset_id"].get<int64_t>());
  Names undated = {all[13]["filename"], all[14]["filename"]};
  std::sort(undated.begin(), undated.end());
  EXPECT_EQ(undated, (Names{"h.jpg", "k.jpg"}));

  // A folder filter takes the full folder path on the volume, so each case prefixes rel_ + "/".
  const std::string f = rel_ + "/";
  struct Case {
    const char* what;
    Json filter;
    Names want;
  };
  // "img_00" matches IMGX0012.jpg because '_' matches any character, and IMGX (June 2) comes
  // before IMG_0012 (June 1) by date. Folder filters match whole path segments and treat '_' and
  // '%' literally. Limit 0 still yields one row, and a negative offset acts as 0. The page case
  // skips c.jpg and returns the 2nd and 3rd of kAllByDate.
  const Case cases[] = {
      {"case-blind text; '_' is any one character",
       {{"text", "img_00"}},
       {"IMGX0012.jpg", "IMG_0012.CR2"}},
      {"text trimmed", {{"text", "  img_0012.cr2 \t"}}, {"IMG_0012.CR2"}},
      {"a person's name", {{"text", "zoe"}}, {"d.jpg"}},
      {"folder and every folder below, not 2024-old",
       {{"folder_volume_id", disk_}, {"folder", f + "2024"}},
       {"c.jpg", "IMGX0012.jpg", "IMG_0012.CR2"}},
      {"'_' in a folder is itself, and case counts",
       {{"folder_volume_id", disk_}, {"folder", f + "Team_A"}},
       {"e2.jpg", "e.jpg"}},
      {"'%' in a folder is itself",
       {{"folder_volume_id", disk_}, {"folder", f + "100%"}},
       {"h.jpg"}},
      {"a Unicode folder", {{"folder_volume_id", disk_}, {"folder", f + "Été"}}, {"i.jpg"}},
      {"no such folder", {{"folder_volume_id", disk_}, {"folder", f + "team"}}, {}},
      {"a trailing '/' names no folder",
       {{"folder_volume_id", disk_}, {"folder", f + "2024/"}},
       {}},
      {"drive and folder both hold",
       {{"volume_id", disk_}, {"folder_volume_id", disk_}, {"folder", f + "sort"}},
       {"s3.jpg", "s2.jpg", "s1.jpg"}},
      {"another drive", {{"volume_id", disk_ + 100}}, {}},
      {"text and folder",
       {{"text", "f2"}, {"folder_volume_id", disk_}, {"folder", f + "Team-A"}},
       {"f2.jpg"}},
      {"limit 0 gives one row", {{"text", "img"}, {"limit", 0}}, {"IMGX0012.jpg"}},
      {"negative offset is 0", {{"text", "img"}, {"limit", 1}, {"offset", -5}}, {"IMGX0012.jpg"}},
      {"a page", {{"limit", 2}, {"offset", 1}}, {"IMGX0012.jpg", "IMG_0012.CR2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(filter(c.filter)), c.want) << c.what;

  // A filter that filters nothing returns everything.
  for (const Json& none :
       {Json{{"text", " \t "}}, Json{{"folder", f + "2024"}},
        Json{{"folder_volume_id", disk_}, {"folder", nullptr}}, Json{{"limit", 100000}}}) {
    EXPECT_EQ(names(filter(none)).size(), 15u) << none;
  }
}

// The search finds the raw file's name even though the asset's date and size come from the JPEG.
TEST_F(CatalogListing, RowsCarryWhatTheGridNeeds) {
  auto rows = ok("catalog_list", {{"filter", filter({{"text", "IMG_0012.CR2"}})}});
  ASSERT_EQ(rows.size(), 1u);
  const Json& r = rows[0];
  // The catalog has only one volume, the system disk, so the first label is the one every row
  // names.
  const auto label = fx::CatalogFixture::ok("catalog_volumes")[0]["label"];
  // The id found through the JPEG's path equals the CR2 row's id, which shows both files share one
  // asset.
  const int64_t id = asset_id(root_ / "2024/IMG_0012.JPG");
  EXPECT_EQ(r["asset_id"], id);
  EXPECT_EQ(r["filename"], "IMG_0012.CR2") << "the raw file's name";
  // 2024-06-01 00:00 UTC is 1717200000. Adding 10 h (36000 s) gives 1717236000, so the EXIF time
  // 10:00:00 is stored as UTC.
  EXPECT_EQ(r["capture_at"], 1717236000) << "the JPEG sibling's date";
  EXPECT_EQ(r["rating"], 0);
  // These are the sibling JPEG's pixel sizes from gradient(30, 24).
  EXPECT_EQ(r["width"], 30);
  EXPECT_EQ(r["height"], 24);
  EXPECT_TRUE(fs::is_regular_file(r["thumb_path"].get<std::string>()));
  EXPECT_TRUE(fs::is_regular_file(r["preview_path"].get<std::string>()));
  EXPECT_EQ(r["online"], true);
  EXPECT_EQ(r["volumes"], Json::array({label}));
  // With no people or keywords, the fields are null rather than empty.
  EXPECT_EQ(r["people"], nullptr);
  EXPECT_EQ(r["keywords"], nullptr);
  Names keys;
  // Key order is part of the contract, so the keys are compared as a sequence.
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Names{"asset_id", "filename", "capture_at", "rating", "width", "height",
                         "thumb_path", "preview_path", "online", "volumes", "people", "keywords"}));

  auto zoe = ok("catalog_list", {{"filter", filter({{"text", "Zoe"}})}});
  ASSERT_EQ(zoe.size(), 1u);
  // people comes as a JSON-encoded string, not an array.
  EXPECT_EQ(zoe[0]["people"], "[\"Zoe Quist\"]");
}

// limit and offset are both required, and a numeric string is not converted to a number.
TEST_F(CatalogListing, FilterErrors) {
  EXPECT_EQ(error("catalog_list", {{"filter", {{"offset", 0}}}}),
            "invalid args `filter` for command `catalog_list`: missing field `limit`");
  EXPECT_EQ(error("catalog_list", {{"filter", {{"limit", 5}}}}),
            "invalid args `filter` for command `catalog_list`: missing field `offset`");
  EXPECT_EQ(error("catalog_list", {{"filter", {{"limit", "5"}, {"offset", 0}}}}),
            "invalid args `filter` for command `catalog_list`: invalid type: string \"5\", "
            "expected i64");
}

TEST_F(CatalogListing, AssetDetail) {
  const int64_t id = asset_id(root_ / "2024/IMG_0012.JPG");
  auto d = ok("catalog_asset_detail", {{"assetId", id}});
  EXPECT_EQ(d["asset"]["id"], id);
  // content_hash is checked only for its length: 64 characters.
  EXPECT_EQ(d["asset"]["content_hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(d["asset"]["width"], 30);
  EXPECT_EQ(d["asset"]["color_label"], nullptr);
  ASSERT_EQ(d["instances"].size(), 2u);
  const auto label = fx::CatalogFixture::ok("catalog_volumes")[0]["label"];
  // Instances list the JPEG before the raw file, each with its own size, volume and absolute path.
  EXPECT_EQ(d["instances"][0]["role"], "jpeg") << "jpeg before raw";
  EXPECT_EQ(d["instances"][0]["filename"], "IMG_0012.JPG");
  EXPECT_EQ(d["instances"][0]["bytes"], fs::file_size(root_ / "2024/IMG_0012.JPG"));
  EXPECT_EQ(d["instances"][0]["volume_label"], label);
  EXPECT_EQ(d["instances"][0]["volume_online"], true);
  EXPECT_EQ(d["instances"][0]["absolute_path"], (root_ / "2024/IMG_0012.JPG").string());
  EXPECT_EQ(d["instances"][1]["role"], "raw");
  EXPECT_EQ(d["instances"][1]["absolute_path"], (root_ / "2024/IMG_0012.CR2").string());
  {
    // value_or("none") makes a missing preview row fail the check instead of matching a null
    // preview_path.
    auto conn = db().writer();
    EXPECT_EQ(d["preview_path"],
              catalog::derivative_path_for_asset(*conn, id, "preview").value_or("none"));
  }
  // The asset object is the first key of the detail.
  EXPECT_EQ(d.dump().substr(0, 10), "{\"asset\":{");

  // Without a preview row the path is null; an unknown id is refused.
  {
    auto conn = db().writer();
    // Removing only the row, not the file, is enough to make preview_path null.
    conn->exec("DELETE FROM cat_derivatives WHERE kind = 'preview' AND asset_id = " +
               std::to_string(id));
  }
  EXPECT_EQ(ok("catalog_asset_detail", {{"assetId", id}})["preview_path"], nullptr);
  // An id with no asset is an error, not an empty detail.
  EXPECT_EQ(error("catalog_asset_detail", {{"assetId", 987654}}), "Query returned no rows");
}

// derivative_bytes must equal the on-disk size of every file named in cat_derivatives. There are
// 16 instances for 15 assets because of the CR2/JPG pair.
TEST_F(CatalogListing, StatsFoldersAndSubfolders) {
  auto stats = ok("catalog_stats");
  int64_t bytes = 0;
  for (const auto& p : derivative_files()) bytes += static_cast<int64_t>(fs::file_size(p));
  EXPECT_EQ(stats, (Json{{"asset_count", 15},
                         {"instance_count", 16},
                         {"volume_count", 1},
                         {"derivative_bytes", bytes}}));

  // Everything lies below one top-level folder of the system disk.
  const std::string top = rel_.substr(0, rel_.find('/'));
  auto folders = ok("catalog_folders");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]["volume_id"], disk_);
  EXPECT_EQ(folders[0]["folder"], top);
  EXPECT_EQ(folders[0]["asset_count"], 15);

  auto sub = [&](const std::string& parent) {
    return ok("catalog_subfolders", {{"volumeId", disk_}, {"parent", parent}});
  };
  // Below 2024 only Game1 is a folder; IMG_0012's two files sit in 2024 itself. Game1's count of 2
  // includes Half2/c.jpg, and Half2 makes has_children true.
  auto in_2024 = sub(rel_ + "/2024");
  ASSERT_EQ(in_2024.size(), 1u);
  const int64_t game_bytes = static_cast<int64_t>(fs::file_size(root_ / "2024/Game1/IMGX0012.jpg") +
                                                  fs::file_size(root_ / "2024/Game1/Half2/c.jpg"));
  EXPECT_EQ(in_2024[0], (Json{{"volume_id", disk_},
                              {"path", rel_ + "/2024/Game1"},
                              {"name", "Game1"},
                              {"asset_count", 2},
                              {"bytes", game_bytes},
                              {"has_children", true}}));
  // volume_id is the first key of a subfolder row.
  EXPECT_EQ(in_2024[0].dump().substr(0, 13), "{\"volume_id\":");

  auto names_of = [](const Json& rows) {
    Names out;
    for (const auto& r : rows) out.push_back(r["name"]);
    return out;
  };
  // Names sort regardless of case, so Beta falls between alpha and gamma.
  EXPECT_EQ(names_of(sub(rel_ + "/sort")), (Names{"alpha", "Beta", "gamma"}));
  EXPECT_EQ(names_of(sub(rel_ + "/Été")), (Names{"Match"}));
  EXPECT_EQ(sub(rel_ + "/Été")[0]["has_children"], false);
  // The parent is matched literally and with case: Team_A yields x, not Team-A's y, and team_A
  // yields nothing.
  EXPECT_EQ(names_of(sub(rel_ + "/Team_A")), (Names{"x"})) << "not Team-A's y";
  EXPECT_EQ(names_of(sub(rel_ + "/team_A")), Names{}) << "case counts";
  // The 9 children are 100 big, 100%, 2024, 2024-old, sort, Team-A, Team_A, team_a and Été. Only
  // the first six and the last are pinned, so the order among Team_A and team_a is left open. "100
  // big" precedes "100%" because a space sorts before '%'.
  auto top_level = names_of(sub(rel_));
  ASSERT_EQ(top_level.size(), 9u);
  EXPECT_EQ(Names(top_level.begin(), top_level.begin() + 6),
            (Names{"100 big", "100%", "2024", "2024-old", "sort", "Team-A"}));
  EXPECT_EQ(top_level.back(), "Été") << "after ASCII letters";
  // The parent "" lists the volume's top-level folders.
  EXPECT_EQ(names_of(sub("")), (Names{top}));
}

// A fresh catalog gives zero counts and empty arrays. Asking for the subfolders of volume 1, which
// does not exist, is no error.
TEST(CatalogListingEmpty, EmptyCatalog) {
  fx::CatalogFixture fx;
  EXPECT_EQ(fx.ok("catalog_stats"), (Json{{"asset_count", 0},
                                          {"instance_count", 0},
                                          {"volume_count", 0},
                                          {"derivative_bytes", 0}}));
  EXPECT_EQ(fx.ok("catalog_folders"), Json::array());
  EXPECT_EQ(fx.ok("catalog_subfolders", {{"volumeId", 1}, {"parent", ""}}), Json::array());
  EXPECT_EQ(fx.ok("catalog_list", {{"filter", {{"limit", 10}, {"offset", 0}}}}), Json::array());
}

// ingest and list run as separate CLI processes that share only the catalog in `home`.
TEST(CatalogListingCli, OnePageThroughTheCli) {
  fx::TempDir home, photos;
  for (int i = 0; i < 3; ++i) {
    // The widths 20, 21 and 22 give each file different bytes, hence three assets.
    fx::write_image(fx::gradient(20 + i, 20), photos / ("p" + std::to_string(i) + ".jpg"));
  }
  auto ingest =
      fx::invoke_cli(home.path(), "catalog_ingest", Json{{"root", photos.path().string()}}.dump());
  ASSERT_EQ(ingest.exit_code, 0) << ingest.out << ingest.err;
  auto r = fx::invoke_cli(home.path(), "catalog_list",
                          R"({"filter":{"text":"p","limit":2,"offset":0}})");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto page = Json::parse(r.out);
  ASSERT_EQ(page.size(), 2u);
  // These images carry no date, so rows come highest asset id first. In a fresh catalog the ids
  // are 1 to 3, so the 2-row page is ids 3 and 2.
  EXPECT_EQ(page[0]["asset_id"], 3);
  EXPECT_EQ(page[1]["asset_id"], 2);
}

}  // namespace
}  // namespace tessary
