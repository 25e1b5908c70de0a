// catalog_volumes against real drives: ext4 images mounted (loop) under the removable
// roots inside a private mount namespace of the test process.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "catalog/volume_identities.h"
#include "support/cli.h"
#include "support/command_fixture.h"
#include "support/mounts.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using tessary::testing::mount_ext4_image;
using tessary::testing::mount_tmpfs;
using tessary::testing::unmount;

// The uuids written into the test ext4 images. They differ only in the last digit, so a match must
// compare the whole string.
constexpr const char* kUuidA = "1e2f0000-0000-4000-8000-00000000000a";
constexpr const char* kUuidB = "1e2f0000-0000-4000-8000-00000000000b";

class CatalogVolumes : public ::testing::Test {
 protected:
  // The namespace, the tmpfs mounts and the removable root are set up before the command fixture
  // exists. The volume service is then replaced so catalog_volumes reads real filesystem uuids
  // through the system probe.
  void SetUp() override {
    std::string why;
    // The namespace must be entered before any thread starts, so the fixture with its
    // thread pools is made afterwards.
    if (!tessary::testing::enter_private_mount_namespace(&why)) GTEST_SKIP() << why;
    // Empty tmpfs over both roots, so only the drives a test mounts are visible and nothing is
    // left behind when the process ends.
    mount_tmpfs("/media");
    mount_tmpfs("/mnt");
    media_ = platform::removable_roots().front();
    // Created because the fresh tmpfs starts empty.
    fs::create_directories(media_);
    fx_ = std::make_unique<tessary::testing::CommandFixture>();
    app().volumes = std::make_shared<catalog::VolumeIdentities>(
        std::make_shared<platform::SystemVolumeProbe>());
  }

  AppState& app() { return fx_->app(); }

  // last_seen_at is stamped with a fixed past time so a test can tell whether catalog_volumes
  // refreshed it.
  std::int64_t add_volume(const std::string& uuid, const std::string& label,
                          const std::string& mount) {
    auto conn = fx_->db().writer();
    SQLite::Statement q(*conn,
                        "INSERT INTO cat_volumes (volume_uuid, label, mount_path, last_seen_at) "
                        "VALUES (?1, ?2, ?3, '2020-01-01 00:00:00')");
    q.bind(1, uuid);
    q.bind(2, label);
    q.bind(3, mount);
    q.exec();
    return conn->getLastInsertRowid();
  }

  // The drives as catalog_volumes lists them, by label.
  std::map<std::string, ipc::Json> volumes() {
    auto r = fx_->call("catalog_volumes");
    EXPECT_TRUE(r.ok) << r.value;
    std::map<std::string, ipc::Json> out;
    // Keyed by label, so the tests keep labels distinct; a repeated label would overwrite the
    // earlier entry.
    for (const auto& v : r.value) out[v["label"].get<std::string>()] = v;
    return out;
  }

  fs::path media_;
  tessary::testing::TempDir images_;
  // Declared last, so it is destroyed before the folder holding the disk images.
  std::unique_ptr<tessary::testing::CommandFixture> fx_;
};

// The stored path is CARD, but the same uuid now mounts at CARD1, so the row follows the uuid to
// the new path and its last_seen_at moves. After the unmount the row keeps CARD1 and only the
// online flag drops.
TEST_F(CatalogVolumes, ADriveBackAtAnotherPathIsRelinkedByUuid) {
  add_volume(kUuidA, "CARD", (media_ / "CARD").string());
  mount_ext4_image(images_ / "a.img", media_ / "CARD1", "CARD", kUuidA);
  auto v = volumes();
  EXPECT_EQ(v["CARD"]["mount_path"], (media_ / "CARD1").string());
  EXPECT_EQ(v["CARD"]["is_online"], true);
  EXPECT_NE(v["CARD"]["last_seen_at"], "2020-01-01 00:00:00");

  unmount(media_ / "CARD1");
  v = volumes();
  EXPECT_EQ(v["CARD"]["is_online"], false) << "offline once unmounted";
  EXPECT_EQ(v["CARD"]["mount_path"], (media_ / "CARD1").string()) << "the path is kept";
}

// A's stored path now holds a different uuid, so A reads offline. B is matched by uuid and moved
// to that path.
TEST_F(CatalogVolumes, TwoCardsWithOneLabelAtOnePathAreToldApart) {
  // Card A was catalogued at .../CARD; card B, with the same label, was last seen
  // elsewhere. Now B is in the reader and mounts at .../CARD.
  add_volume(kUuidA, "CARD-A", (media_ / "CARD").string());
  add_volume(kUuidB, "CARD-B", (media_ / "OLD").string());
  mount_ext4_image(images_ / "b.img", media_ / "CARD", "CARD", kUuidB);
  auto v = volumes();
  EXPECT_EQ(v["CARD-A"]["is_online"], false) << "another card is mounted at A's path";
  EXPECT_EQ(v["CARD-B"]["is_online"], true);
  EXPECT_EQ(v["CARD-B"]["mount_path"], (media_ / "CARD").string());
}

// A uuid built from the path matches no other mount, so a tmpfs at SCRATCH2 is not taken for it.
// It comes back online only at SCRATCH itself.
TEST_F(CatalogVolumes, PathIdentifiedDrivesAreNeverRelinked) {
  add_volume("path:" + (media_ / "SCRATCH").string(), "SCRATCH", (media_ / "SCRATCH").string());
  mount_tmpfs(media_ / "SCRATCH2");
  auto v = volumes();
  EXPECT_EQ(v["SCRATCH"]["is_online"], false);
  EXPECT_EQ(v["SCRATCH"]["mount_path"], (media_ / "SCRATCH").string());
  mount_tmpfs(media_ / "SCRATCH");
  EXPECT_EQ(volumes()["SCRATCH"]["is_online"], true) << "online again at its own path";
}

TEST_F(CatalogVolumes, TheCliPrintsTheDrivesWithTheirOnlineFlag) {
  // A separate process: it opens the database of its own home.
  tessary::testing::TempDir home;
  mount_ext4_image(images_ / "a.img", media_ / "CARD", "CARD", kUuidA);
  // The first run on an empty catalog prints an empty array, and the drive mounted just before is
  // not added by listing.
  auto first = tessary::testing::invoke_cli(home.path(), "catalog_volumes", "{}", "off");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "[]\n");
  {
    auto pool = db::DbPool::open(home.path() / ".local/share/com.morvane.tessary/morvane-local.db");
    auto conn = pool->writer();
    SQLite::Statement q(*conn,
                        "INSERT INTO cat_volumes (volume_uuid, label, mount_path) VALUES (?1, "
                        "'CARD', ?2)");
    q.bind(1, kUuidA);
    q.bind(2, (media_ / "CARD").string());
    q.exec();
  }
  auto r = tessary::testing::invoke_cli(home.path(), "catalog_volumes", "{}", "off");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto rows = ipc::Json::parse(r.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["is_online"], true);
  EXPECT_EQ(rows[0]["volume_uuid"], kUuidA);
  std::vector<std::string> keys;
  // Keys are gathered in iteration order, so the check covers the order they are printed in as
  // well as the set.
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "volume_uuid", "label", "mount_path",
                                            "total_bytes", "last_seen_at", "created_at",
                                            "is_online"}));
}

}  // namespace
}  // namespace tessary
