// Row access to the catalog tables on a real database.
#include "catalog/rows.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "catalog/volume_identities.h"
#include "support/command_fixture.h"

namespace tessary::catalog {
namespace {

// Answers every mount with a fixed identity; the rows tests need no real drive.
class PathProbe : public platform::VolumeProbe {
 public:
  // The identity is derived from the mount string alone, so "/" yields the uuid "path:/" and a row
  // stored with that uuid can match it without any real drive being probed.
  platform::VolumeIdentity identity(const std::string& m) override {
    return platform::fallback_volume_identity(m);
  }
};

class CatalogRows : public ::testing::Test, public tessary::testing::CommandFixture {
 protected:
  // Inserts one drive row through the writer connection and returns its rowid; a missing mount is
  // bound as SQL NULL, not as an empty string. In a fresh database the rowids run 1, 2, 3 in
  // insert order, which is why the third row is expected with id 3.
  std::int64_t add_volume(const std::string& uuid, const std::string& label,
                          const std::optional<std::string>& mount) {
    auto conn = db().writer();
    SQLite::Statement q(*conn,
                        "INSERT INTO cat_volumes (volume_uuid, label, mount_path) VALUES (?1, ?2, ?3)");
    q.bind(1, uuid);
    q.bind(2, label);
    if (mount) q.bind(3, *mount); else q.bind(3);
    q.exec();
    return conn->getLastInsertRowid();
  }
};

// Rows are inserted out of label order, so index 0 being "a-root" shows the read sorts by label.
// Only the "/" row reads online; the other two have a mount path that is not mounted or none at
// all.
TEST_F(CatalogRows, VolumesReadInLabelOrderWithTheOnlineRule) {
  add_volume("path:/nowhere", "b-gone", "/nowhere/at/all");
  add_volume("path:/", "a-root", "/");
  add_volume("u-1", "c-never-mounted", std::nullopt);
  VolumeIdentities ids(std::make_shared<PathProbe>());
  auto rows = read_catalog_volume_rows(*db().writer(), ids);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].label, "a-root");
  EXPECT_TRUE(rows[0].is_online);
  EXPECT_FALSE(rows[1].is_online);
  EXPECT_FALSE(rows[2].is_online) << "a null mount path is offline";
  // created_at is read back from the row because the database fills it in. Columns never set come
  // out as JSON null, and the keys must appear in exactly this order.
  EXPECT_EQ(volume_json(rows[2]).dump(),
            R"({"id":3,"volume_uuid":"u-1","label":"c-never-mounted","mount_path":null,)"
            R"("total_bytes":null,"last_seen_at":null,"created_at":")" +
                rows[2].created_at + R"(","is_online":false})");
}

TEST_F(CatalogRows, AssetsInstancesAndDerivatives) {
  auto conn = db().writer();
  // A drive row is needed first, since every file instance names the drive it lives on.
  std::int64_t vol = [&] {
    SQLite::Statement q(*conn, "INSERT INTO cat_volumes (volume_uuid, label) VALUES ('v', 'V')");
    q.exec();
    return conn->getLastInsertRowid();
  }();
  const std::string h1(64, 'a'), h2(64, 'b');

  // A hash that is not stored yet gives an empty optional, not an exception.
  EXPECT_FALSE(find_asset_by_hash(*conn, h1).has_value());
  auto a1 = insert_asset(*conn, h1, 1700000000);
  auto a2 = insert_asset(*conn, h2, std::nullopt);
  auto found = find_asset_by_hash(*conn, h1);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, a1);
  EXPECT_EQ(found->capture_at, 1700000000);
  EXPECT_FALSE(found->width.has_value());
  EXPECT_FALSE(found->height.has_value());
  EXPECT_EQ(found->rating, 0);
  // A second asset with the same hash must throw, and the count then shows the failed insert left
  // no extra row.
  EXPECT_THROW(insert_asset(*conn, h1, std::nullopt), std::exception);
  EXPECT_EQ(conn->execAndGet("SELECT COUNT(*) FROM cat_assets").getInt64(), 2);

  // First write: verified_at stays null; the same drive and path again moves the row to
  // the second asset, keeps its id and filename and sets verified_at.
  EXPECT_TRUE(upsert_file_instance(*conn, a1, vol, "DCIM/IMG_1.CR3", "IMG_1.CR3", 10, "raw"));
  EXPECT_TRUE(upsert_file_instance(*conn, a1, vol, "DCIM/IMG_1.JPG", "IMG_1.JPG", 5, "jpeg"));
  auto before = read_asset_instances(*conn, a1);
  ASSERT_EQ(before.size(), 2u);
  // "jpeg" sorts before "raw", so the instance inserted second is read first.
  EXPECT_EQ(before[0].role, "jpeg") << "ordered by role text";
  EXPECT_EQ(before[1].role, "raw");
  EXPECT_FALSE(before[1].verified_at.has_value());
  // Same drive and relative path as the first .CR3 row: this updates that row instead of adding
  // one. The asset, byte count and role change, while the id and filename stay.
  EXPECT_TRUE(upsert_file_instance(*conn, a2, vol, "DCIM/IMG_1.CR3", "OTHER.CR3", 11, "original"));
  auto moved = read_asset_instances(*conn, a2);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].id, before[1].id);
  EXPECT_EQ(moved[0].filename, "IMG_1.CR3");
  EXPECT_EQ(moved[0].bytes, 11);
  EXPECT_EQ(moved[0].role, "original");
  EXPECT_TRUE(moved[0].verified_at.has_value());

  EXPECT_FALSE(derivative_path_for_asset(*conn, a1, "preview").has_value());
  upsert_derivative(*conn, a1, "preview", "/d/a-p.jpg", 100, 2048, 80);
  // The id and created_at are saved here so the check after the second upsert can show both
  // survive it.
  SQLite::Statement created(*conn, "SELECT id, created_at FROM cat_derivatives");
  ASSERT_TRUE(created.executeStep());
  auto first_id = created.getColumn(0).getInt64();
  auto first_created = created.getColumn(1).getString();
  created.reset();
  upsert_derivative(*conn, a1, "preview", "/d/a-p2.jpg", 200, 3072, 85);
  SQLite::Statement after(*conn,
                          "SELECT id, created_at, file_path, bytes, gen_dim, gen_quality FROM "
                          "cat_derivatives");
  ASSERT_TRUE(after.executeStep());
  EXPECT_EQ(after.getColumn(0).getInt64(), first_id);
  EXPECT_EQ(after.getColumn(1).getString(), first_created);
  EXPECT_EQ(after.getColumn(2).getString(), "/d/a-p2.jpg");
  EXPECT_EQ(after.getColumn(3).getInt64(), 200);
  EXPECT_EQ(after.getColumn(4).getInt64(), 3072);
  EXPECT_EQ(after.getColumn(5).getInt64(), 85);
  // The second upsert for the same asset and kind replaced the row instead of adding one.
  EXPECT_FALSE(after.executeStep()) << "one row per asset and kind";
  EXPECT_EQ(derivative_path_for_asset(*conn, a1, "preview"), "/d/a-p2.jpg");

  // Deleting the asset cascades to its files and derivatives.
  conn->exec("DELETE FROM cat_assets WHERE id = " + std::to_string(a2));
  // a2 owned the moved instance, so an empty list shows the delete removed it as well.
  EXPECT_TRUE(read_asset_instances(*conn, a2).empty());
}

// Text stored in an integer column makes the whole read throw. The message names column index 4,
// total_bytes, and the read returns no partial rows.
TEST_F(CatalogRows, AValueOfAnotherTypeFailsTheRead) {
  {
    // The braces end this handle before the read below asks the pool for the writer again.
    auto conn = db().writer();
    conn->exec("INSERT INTO cat_volumes (volume_uuid, label, total_bytes) VALUES ('v', 'V', 'big')");
  }
  VolumeIdentities ids(std::make_shared<PathProbe>());
  try {
    read_catalog_volume_rows(*db().writer(), ids);
    // Reached only if the read did not throw.
    FAIL() << "read text as a capacity";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Invalid column type Text at index: 4, name: total_bytes");
  }
}

}  // namespace
}  // namespace tessary::catalog
