// catalog_refresh_path after the real ExifTool rewrote catalogued files.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "catalog/content_hash.h"
#include "catalog/ingest_log.h"
#include "catalog/photo_kind.h"
#include "catalog/refresh.h"
#include "catalog_listing/catalog_fixture.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
namespace fx = tessary::testing;
using ipc::Json;

// Lines the catalog's log target writes while this value lives.
class CatalogLog {
 public:
  // out_ is declared before sink_, so the stream exists when the sink is built on it; the pattern
  // prints the level name, then the message, giving lines such as "warning catalog refresh: ...".
  CatalogLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    catalog::ingest_log()->sinks().push_back(sink_);
  }
  // Removes exactly this sink so that the shared logger stops writing into out_ before it is
  // destroyed.
  ~CatalogLog() {
    auto& sinks = catalog::ingest_log()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class CatalogRefresh : public ::testing::Test, public fx::CatalogFixture {
 protected:
  struct Asset {
    std::string hash;
    Json people, keywords;
    std::string updated_at;
  };
  // A missing row yields an Asset with empty strings and null Json; people and keywords come back
  // as their raw JSON text, so tests compare them to strings such as "[\"Ann Lee\"]".
  Asset asset(int64_t id) {
    auto conn = db().writer();
    SQLite::Statement q(*conn,
                        "SELECT content_hash, people, keywords, updated_at FROM cat_assets "
                        "WHERE id = ?1");
    q.bind(1, id);
    if (!q.executeStep()) return {};
    auto opt = [&](int i) {
      return q.getColumn(i).isNull() ? Json() : Json(q.getColumn(i).getString());
    };
    return {q.getColumn(0).getString(), opt(1), opt(2), q.getColumn(3).getString()};
  }
  // Sets a fixed old timestamp, so a refresh that touches the row shows as a changed updated_at.
  void age(int64_t id) {
    auto conn = db().writer();
    conn->exec("UPDATE cat_assets SET updated_at = '2000-01-01 00:00:00' WHERE id = " +
               std::to_string(id));
  }
  uint64_t refresh(const std::vector<fs::path>& paths) {
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.string());
    // Returns how many assets the refresh counted, not how many paths were given.
    return catalog::catalog_refresh_path(app(), texts);
  }
  fx::TempDir photos_;
};

TEST_F(CatalogRefresh, RewrittenFilesGetTheirNewHashAndTags) {
  const fs::path root = photos_ / "job";
  write_tree(root, {{"a.jpg", 30, "", {"Ann Lee"}, {"team"}},
                    {"copy/a.jpg", 30, "", {"Ann Lee"}, {"team"}},
                    {"b.jpg", 31, "", {"Bo Ray"}, {}},
                    {"IMG_5.CR2", 0},
                    {"IMG_5.JPG", 32, "", {"From Jpeg"}, {}},
                    {"untouched.jpg", 33}});
  ingest_ok(root);
  const int64_t a = asset_id(root / "a.jpg");
  ASSERT_EQ(asset_id(root / "copy/a.jpg"), a);
  const int64_t b = asset_id(root / "b.jpg");
  const int64_t shot = asset_id(root / "IMG_5.CR2");
  const int64_t untouched = asset_id(root / "untouched.jpg");
  const Asset untouched_before = asset(untouched);

  // The metadata subsystem writes into the files.
  fx::exiftool_write_each(
      {{root / "a.jpg", {"-XMP-iptcExt:PersonInImage+=Cy Dee", "-IPTC:Keywords=final"}},
       {root / "copy/a.jpg", {"-XMP-iptcExt:PersonInImage+=Cy Dee", "-IPTC:Keywords=final"}},
       {root / "b.jpg", {"-XMP-iptcExt:PersonInImage="}},
       {root / "IMG_5.JPG", {"-XMP-iptcExt:PersonInImage=Jpeg Side"}}});
  // Six paths reach three assets: the two copies of a.jpg and the repeated path all name asset a,
  // IMG_5.JPG names the raw pair, and elsewhere.jpg is not catalogued.
  age(a);
  // Two copies of one asset, the same path twice, a path never catalogued: three assets.
  EXPECT_EQ(refresh({root / "a.jpg", root / "copy/a.jpg", root / "a.jpg", root / "b.jpg",
                     root / "IMG_5.JPG", photos_ / "elsewhere.jpg"}),
            3u);
  const Asset after_a = asset(a);
  // The raw file of a raw + JPEG pair is hashed, and its first copy (a.jpg or copy/a.jpg,
  // which hold the same bytes again).
  EXPECT_EQ(after_a.hash, catalog::hash_file_sha256((root / "a.jpg").string()));
  // Keywords now hold the new "final" together with the earlier "team".
  EXPECT_EQ(after_a.people, "[\"Ann Lee\",\"Cy Dee\"]");
  EXPECT_EQ(after_a.keywords, "[\"final\",\"team\"]");
  EXPECT_NE(after_a.updated_at, "2000-01-01 00:00:00");
  // Removing every person leaves a null column, not an empty array.
  EXPECT_EQ(asset(b).people, Json()) << "people removed from the file are removed";
  EXPECT_EQ(asset(b).hash, catalog::hash_file_sha256((root / "b.jpg").string()));
  EXPECT_EQ(asset(shot).hash, catalog::hash_file_sha256((root / "IMG_5.CR2").string()));
  EXPECT_EQ(asset(shot).people, "[\"Jpeg Side\"]") << "read from the JPEG sibling";
  // An asset not named in the request keeps its hash and its updated_at.
  const Asset untouched_after = asset(untouched);
  EXPECT_EQ(untouched_after.hash, untouched_before.hash);
  EXPECT_EQ(untouched_after.updated_at, untouched_before.updated_at);

  // With an XMP sidecar beside the raw file, the sidecar is read.
  fx::exiftool_write(root / "IMG_5.xmp", {"-XMP-iptcExt:PersonInImage=Side Car"});
  EXPECT_EQ(refresh({root / "IMG_5.CR2"}), 1u);
  // The sidecar's person replaces the "Jpeg Side" that was read from the JPEG sibling.
  EXPECT_EQ(asset(shot).people, "[\"Side Car\"]");

  // Unchanged content keeps its hash and still counts as refreshed.
  age(b);
  const std::string b_hash = asset(b).hash;
  EXPECT_EQ(refresh({root / "b.jpg"}), 1u);
  EXPECT_EQ(asset(b).hash, b_hash);
  EXPECT_NE(asset(b).updated_at, "2000-01-01 00:00:00");

  EXPECT_EQ(refresh({}), 0u);
}

TEST_F(CatalogRefresh, CaptureTimeFollowsTheFileUnlessItHasNone) {
  const fs::path root = photos_ / "job";
  write_tree(root, {{"a.jpg", 30, "2024:03:10 01:30:00"}, {"b.jpg", 31, "2024:03:10 01:30:00"}});
  ingest_ok(root);
  auto capture_at = [&](int64_t id) {
    auto conn = db().writer();
    SQLite::Statement q(*conn, "SELECT capture_at FROM cat_assets WHERE id = ?1");
    q.bind(1, id);
    EXPECT_TRUE(q.executeStep());
    // A null capture_at becomes an empty optional, which compares unequal to any parsed time.
    return q.getColumn(0).isNull() ? std::optional<int64_t>() : q.getColumn(0).getInt64();
  };
  const int64_t a = asset_id(root / "a.jpg"), b = asset_id(root / "b.jpg");
  const auto start = catalog::parse_exif_datetime("2024:03:10 01:30:00");
  ASSERT_EQ(capture_at(a), start);
  // A shifted date is taken; a date removed from the file leaves the stored one.
  fx::exiftool_write_each({{root / "a.jpg", {"-DateTimeOriginal=2024:03:10 02:30:00"}},
                           {root / "b.jpg", {"-DateTimeOriginal="}}});
  EXPECT_EQ(refresh({root / "a.jpg", root / "b.jpg"}), 2u);
  // The file's time moved from 01:30 to 02:30, so the stored value is one hour, 3600 seconds,
  // later.
  EXPECT_EQ(capture_at(a), *start + 3600);
  EXPECT_EQ(capture_at(b), start);
}

TEST_F(CatalogRefresh, AHashOwnedByAnotherAssetIsKept) {
  const fs::path root = photos_ / "job";
  write_tree(root, {{"a.jpg", 30}, {"b.jpg", 31}});
  ingest_ok(root);
  const int64_t a = asset_id(root / "a.jpg");
  const std::string a_hash = asset(a).hash;
  // a.jpg now holds b's bytes, so its new hash is the one asset b already owns.
  fs::copy_file(root / "b.jpg", root / "a.jpg", fs::copy_options::overwrite_existing);

  // Captures log lines only for the rest of this test.
  CatalogLog log;
  EXPECT_EQ(refresh({root / "a.jpg"}), 1u);
  EXPECT_EQ(asset(a).hash, a_hash);
  EXPECT_NE(log.text().find("warning catalog refresh: hash collision for asset " +
                            std::to_string(a) + " — hash kept"),
            std::string::npos)
      << log.text();
}

TEST_F(CatalogRefresh, UnreachableCopiesAreLeftAlone) {
  const fs::path root = photos_ / "job";
  write_tree(root, {{"a.jpg", 30, "", {"Ann Lee"}}});
  ingest_ok(root);
  const int64_t a = asset_id(root / "a.jpg");
  const Asset before = asset(a);
  // The drive's row now says it was seen at another mount, which is no mount point.
  {
    auto conn = db().writer();
    // Every volume row now points at /nowhere, so the real path no longer maps to a catalogued
    // copy, and the remapped path names a drive that is not mounted.
    conn->exec("UPDATE cat_volumes SET mount_path = '/nowhere'");
  }
  fx::exiftool_write(root / "a.jpg", {"-XMP-iptcExt:PersonInImage=Other"});
  EXPECT_EQ(refresh({root / "a.jpg"}), 0u) << "not catalogued under this path any more";
  EXPECT_EQ(refresh({"/nowhere" / root.relative_path() / "a.jpg"}), 0u) << "offline";
  EXPECT_EQ(asset(a).hash, before.hash);
  EXPECT_EQ(asset(a).people, before.people);
}

}  // namespace
}  // namespace tessary
