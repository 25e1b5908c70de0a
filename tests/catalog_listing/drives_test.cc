// The catalog's commands across drives: two cards mounted (tmpfs) below the removable
// roots inside a private mount namespace of the test program, both labelled CARD, one of
// them unplugged later.
#include <gtest/gtest.h>

#include "catalog_listing/catalog_fixture.h"
#include "platform/volumes.h"
#include "support/mounts.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
namespace fx = tessary::testing;
using ipc::Json;

// A mount namespace is per thread and passes only to threads started afterwards (the
// image library's workers included), so the whole test program enters it once, before any
// test runs.
class PrivateMounts : public ::testing::Environment {
 public:
  // Entering the namespace can fail; `why` then holds the reason and `entered` stays false, so
  // every CatalogDrives test skips with that reason. A tmpfs is mounted over /media and over /mnt
  // inside the namespace so that the cards can be mounted there.
  void SetUp() override {
    if (!fx::enter_private_mount_namespace(&why)) return;
    fx::mount_tmpfs("/media");
    fx::mount_tmpfs("/mnt");
    entered = true;
  }
  // Read by CatalogDrives::SetUp. It is set only after both tmpfs mounts, so it means "inside the
  // namespace with empty /media and /mnt".
  static inline bool entered = false;
  static inline std::string why;
};
// Registering from a namespace-scope initializer makes gtest run this environment's SetUp before
// any test. The pointer is kept only so that the call runs.
const auto* const kPrivateMounts = ::testing::AddGlobalTestEnvironment(new PrivateMounts);

class CatalogDrives : public ::testing::Test {
 protected:
  // Card 1 lies below the first removable root and card 2 below /mnt. Both are mounted fresh for
  // each test and end in the name CARD. The trees written below give dup.jpg the same width (31)
  // on both cards, so the five files hash to four assets: dup.jpg is one asset with an instance on
  // each drive.
  void SetUp() override {
    if (!PrivateMounts::entered) GTEST_SKIP() << PrivateMounts::why;
    card1_ = platform::removable_roots().front() / "CARD";
    card2_ = fs::path("/mnt/CARD");
    fx::mount_tmpfs(card1_);
    fx::mount_tmpfs(card2_);
    fx_ = std::make_unique<fx::CatalogFixture>();

    // The dates fall as the depth grows, so listing by date, newest first, gives root.jpg,
    // dup.jpg, deep.jpg and then card 2's only2.jpg (2023).
    fx_->write_tree(card1_, {{"root.jpg", 30, "2024:01:03 00:00:00"},
                             {"x/dup.jpg", 31, "2024:01:02 00:00:00"},
                             {"x/y/deep.jpg", 32, "2024:01:01 00:00:00"}});
    fx_->write_tree(
        card2_, {{"dup.jpg", 31, "2024:01:02 00:00:00"}, {"only2.jpg", 33, "2023:01:01 00:00:00"}});
    // Each ingest creates one volume row keyed by its mount path. volume_id returns -1 when no row
    // matches, so the two ASSERT_GT checks catch a card that was not registered as its own volume.
    fx_->ingest_ok(card1_);
    fx_->ingest_ok(card2_);
    v1_ = fx_->volume_id(card1_.string());
    v2_ = fx_->volume_id(card2_.string());
    ASSERT_GT(v1_, 0);
    ASSERT_GT(v2_, 0);
  }

  // The fixture is released before the cards are unmounted. Only a card that is still a mount
  // point is unmounted, because a test may already have unplugged card 2. A path is empty when
  // SetUp skipped before assigning it.
  void TearDown() override {
    fx_.reset();
    for (const auto& card : {card1_, card2_}) {
      if (!card.empty() && platform::is_mount_point(card)) fx::unmount(card);
    }
  }

  // The default page is 50 rows from offset 0. Keys in `extra` replace or add to these through
  // update, so a test names only the filter fields it checks.
  Json list(Json extra = Json::object()) {
    Json f = {{"limit", 50}, {"offset", 0}};
    f.update(extra);
    return fx_->ok("catalog_list", {{"filter", f}});
  }

  fs::path card1_, card2_;
  int64_t v1_ = 0, v2_ = 0;
  std::unique_ptr<fx::CatalogFixture> fx_;
};

// The four rows are root.jpg (2024-01-03), dup.jpg, deep.jpg and only2.jpg. dup.jpg is at index 1
// because its date, 2024-01-02, is the second newest.
TEST_F(CatalogDrives, ListingDetailAndFoldersAcrossDrives) {
  auto all = list();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1]["filename"], "dup.jpg");
  EXPECT_EQ(all[1]["volumes"], Json::array({"CARD"})) << "two drives labelled CARD: once";

  // Folder "" on card 1 means files at the card's root only, so deep.jpg and dup.jpg in x are left
  // out. Folder "x" covers x and x/y, and volume_id v2 keeps only assets that also have an
  // instance on card 2, which leaves dup.jpg.
  auto root_files = list({{"folder_volume_id", v1_}, {"folder", ""}});
  ASSERT_EQ(root_files.size(), 1u);
  EXPECT_EQ(root_files[0]["filename"], "root.jpg");
  EXPECT_EQ(list({{"volume_id", v2_}, {"folder_volume_id", v1_}, {"folder", "x"}}).size(), 1u)
      << "dup.jpg alone is on both";

  // catalog_folders is expected in ascending volume id order, and the ids that ingest assigns are
  // not fixed, so the expected array is built from whichever volume's id is lower. Within card 1,
  // "" comes before "x", and x counts x/y/deep.jpg as well.
  const int64_t lo = std::min(v1_, v2_);
  auto folders = fx_->ok("catalog_folders");
  Json want1 = Json::array(
      {{{"volume_id", v1_},
        {"folder", ""},
        {"asset_count", 1},
        {"bytes", fs::file_size(card1_ / "root.jpg")}},
       {{"volume_id", v1_},
        {"folder", "x"},
        {"asset_count", 2},
        {"bytes", fs::file_size(card1_ / "x/dup.jpg") + fs::file_size(card1_ / "x/y/deep.jpg")}}});
  Json want2 = Json::array(
      {{{"volume_id", v2_},
        {"folder", ""},
        {"asset_count", 2},
        {"bytes", fs::file_size(card2_ / "dup.jpg") + fs::file_size(card2_ / "only2.jpg")}}});
  Json want = Json::array();
  for (const auto& w : lo == v1_ ? want1 : want2) want.push_back(w);
  for (const auto& w : lo == v1_ ? want2 : want1) want.push_back(w);
  EXPECT_EQ(folders, want);
  // Root files make no folder row, so only x is listed. has_children is true because of x/y.
  auto top = fx_->ok("catalog_subfolders", {{"volumeId", v1_}, {"parent", ""}});
  ASSERT_EQ(top.size(), 1u) << "root files are no folder";
  EXPECT_EQ(top[0]["path"], "x");
  EXPECT_EQ(top[0]["has_children"], true);

  // Card 2 unplugged.
  const int64_t only2 = fx_->asset_id(card2_ / "only2.jpg");
  // Both ids are read before unmounting, because asset_id joins through the catalog's rows and not
  // the disk.
  const int64_t dup = fx_->asset_id(card1_ / "x/dup.jpg");
  // After unplugging, only2 (held only on card 2) is offline and dup stays online through card 1.
  // Every thumbnail still exists because it lives in the catalog's derivative files, not on the
  // card.
  fx::unmount(card2_);
  all = list();
  ASSERT_EQ(all.size(), 4u);
  for (const auto& row : all) {
    const bool gone = row["asset_id"] == only2;
    EXPECT_EQ(row["online"], !gone) << row;
    EXPECT_TRUE(fs::is_regular_file(row["thumb_path"].get<std::string>())) << row;
  }
  auto d = fx_->ok("catalog_asset_detail", {{"assetId", dup}});
  ASSERT_EQ(d["instances"].size(), 2u);
  for (const auto& i : d["instances"]) {
    const bool on_card1 = i["volume_online"] == true;
    EXPECT_EQ(i["absolute_path"], on_card1 ? Json((card1_ / "x/dup.jpg").string()) : Json()) << i;
  }
  EXPECT_EQ(d["instances"][0]["volume_online"] != d["instances"][1]["volume_online"], true);
}

// The derivative files are listed before the unmount so that their deletion can be checked
// afterwards.
TEST_F(CatalogDrives, ForgetAndRemoveRootFolder) {
  const int64_t only2 = fx_->asset_id(card2_ / "only2.jpg");
  const int64_t dup = fx_->asset_id(card1_ / "x/dup.jpg");
  const auto only2_files = fx_->derivative_files_of(only2);
  const auto dup_files = fx_->derivative_files_of(dup);
  fx::unmount(card2_);

  // An unknown id is an error, and the volume count shows that nothing was removed.
  EXPECT_EQ(fx_->error("catalog_forget_volume", {{"volumeId", 777}}),
            "volume 777: Query returned no rows");
  // Two volumes remain.
  EXPECT_EQ(fx_->count("SELECT COUNT(*) FROM cat_volumes"), 2);

  // An unplugged drive is forgotten like any other.
  EXPECT_EQ(
      fx_->ok("catalog_forget_volume", {{"volumeId", v2_}}),
      (Json{{"volume_label", "CARD"}, {"assets_removed", 1}, {"derivative_files_removed", 2}}));
  // Forgetting card 2 removes 1 asset (only2), because dup keeps its card 1 instance. Its 2
  // derivative files are deleted while dup's stay. Card 1's three instances remain.
  for (const auto& f : only2_files) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : dup_files) EXPECT_TRUE(fs::exists(f)) << "still on card 1: " << f;
  EXPECT_EQ(fx_->count("SELECT COUNT(*) FROM cat_file_instances"), 3);

  // Removing folder "" on card 1 takes only root.jpg, with its 2 derivative files. deep.jpg in x/y
  // stays, and the snapshot shows that no photo bytes changed.
  const auto before = fx::snapshot(card1_);
  EXPECT_EQ(fx_->ok("catalog_remove_folder", {{"volumeId", v1_}, {"folder", ""}}),
            (Json{{"folder", ""}, {"assets_removed", 1}, {"derivative_files_removed", 2}}));
  EXPECT_EQ(fx_->asset_id(card1_ / "root.jpg"), -1);
  EXPECT_GT(fx_->asset_id(card1_ / "x/y/deep.jpg"), 0);
  EXPECT_EQ(fx::snapshot(card1_), before) << "photos untouched";
}

}  // namespace
}  // namespace tessary
