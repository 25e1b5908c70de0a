// The manifest route on a catalog with hand-set change times.
#include <fmt/format.h>

#include <set>

#include "sync/manifest.h"
#include "sync_fixture.h"

namespace tessary::testing {
namespace {

using Json = nlohmann::ordered_json;

class ManifestTest : public SyncFixture {
 protected:
  Json page(const std::string& query) {
    auto r = get("/manifest" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    return Json::parse(r.body);
  }
  void add_file(std::int64_t asset, std::int64_t volume, const std::string& rel_path,
                const std::string& role) {
    auto w = app_.db->writer();
    SQLite::Statement q(*w,
                        "INSERT INTO cat_file_instances (asset_id, volume_id, rel_path, "
                        "filename, role) VALUES (?1, ?2, ?3, ?4, ?5)");
    q.bind(1, asset);
    q.bind(2, volume);
    q.bind(3, rel_path);
    q.bind(4, rel_path.substr(rel_path.rfind('/') + 1));
    q.bind(5, role);
    q.exec();
  }
};

std::string url_encode_ts(const std::string& ts) {
  std::string out;
  for (char c : ts) {
    if (c == ' ') {
      out += '+';
    } else if (c == ':') {
      out += "%3A";
    } else {
      out += c;
    }
  }
  return out;
}

TEST_F(ManifestTest, EmptyCatalogGivesTheEmptyPage) {
  start();
  auto r = get("/manifest");
  EXPECT_EQ(r.body, R"({"assets":[],"next_ts":null,"next_id":null,"has_more":false})");
  EXPECT_NE(r.headers.find("Connection: close"), std::string::npos);
}

TEST_F(ManifestTest, AssetRecordCarriesEveryMemberInOrder) {
  start();
  auto card = add_volume("Card");
  auto twin = add_volume("Card");
  auto backup = add_volume("Backup");
  auto a = add_asset("2024-05-01 10:00:00");
  exec(fmt::format(
      "UPDATE cat_assets SET capture_at = 1714550400, width = 6000, height = 4000, rating = 4, "
      "people = ' [\"Ana\", \"Bo\\u00e9\", \"Ana\"] ', keywords = '[\"x\", 1]', "
      "updated_at = '2024-05-01 10:00:00' WHERE id = {}",
      a));
  add_file(a, card, "Games/Finals/IMG_1.JPG", "original");
  add_file(a, twin, "Games/Finals/Raw/IMG_1.CR3", "raw");
  add_file(a, backup, "IMG_1.JPG", "original");
  add_derivative(a, "preview", 2560, 85);
  auto b = add_asset("2024-05-01 10:00:00");
  add_file(b, backup, "top.jpg", "original");
  add_derivative(b, "preview", 2048, std::nullopt);
  auto c = add_asset("2024-05-01 09:00:00");  // no files, no preview
  exec(fmt::format("UPDATE cat_assets SET people = 'not json', keywords = NULL WHERE id = {}", c));

  auto r = get("/manifest");
  const std::string expected = fmt::format(
      R"({{"assets":[)"
      R"({{"id":{2},"content_hash":"hash-3","capture_at":null,"width":null,"height":null,)"
      R"("rating":0,"filename":"","folder":"","people":[],"keywords":[],"volumes":[],)"
      R"("has_preview":false,"preview_gen":null,"updated_at":"2024-05-01 09:00:00"}},)"
      R"({{"id":{0},"content_hash":"hash-1","capture_at":1714550400,"width":6000,)"
      R"("height":4000,"rating":4,"filename":"IMG_1.CR3","folder":"Games/Finals/Raw",)"
      R"("people":["Ana","Boé","Ana"],"keywords":[],"volumes":["Backup","Card"],)"
      R"("has_preview":true,"preview_gen":"2560q85","updated_at":"2024-05-01 10:00:00"}},)"
      R"({{"id":{1},"content_hash":"hash-2","capture_at":null,"width":null,"height":null,)"
      R"("rating":0,"filename":"top.jpg","folder":"","people":[],"keywords":[],)"
      R"("volumes":["Backup"],"has_preview":true,"preview_gen":null,)"
      R"("updated_at":"2024-05-01 10:00:00"}}],)"
      R"("next_ts":"2024-05-01 10:00:00","next_id":{1},"has_more":false}})",
      a, b, c);
  EXPECT_EQ(r.body, expected);
}

TEST_F(ManifestTest, LimitsAreClampedAndDefaulted) {
  start();
  std::vector<std::string> times;
  for (int i = 0; i < 2001; ++i) times.push_back(fmt::format("2024-05-01 10:{:02d}:00", i % 60));
  add_assets(times);
  struct Case {
    std::string query;
    size_t count;
    bool has_more;
  };
  const std::vector<Case> cases = {
      {"", 500, true},
      {"?limit=0", 1, true},
      {"?limit=-7", 1, true},
      {"?limit=5000", 2000, true},
      {"?limit=x", 500, true},
      {"?limit=", 500, true},
      {"?limit=2001", 2000, true},
      {"?limit=+3", 500, true},
      {"?limit=%2B3", 3, true},
      {"?limit=3.5", 500, true},
      {"?limit=99999999999999999999", 500, true},
  };
  for (const auto& c : cases) {
    auto p = page(c.query);
    EXPECT_EQ(p["assets"].size(), c.count) << c.query;
    EXPECT_EQ(p["has_more"], c.has_more) << c.query;
  }
}

TEST_F(ManifestTest, ExactlyLimitAssetsAfterTheCursorEndTheWalk) {
  start();
  for (int i = 0; i < 4; ++i) add_asset("2024-05-01 10:00:00");
  auto p = page("?limit=4");
  EXPECT_EQ(p["assets"].size(), 4u);
  EXPECT_FALSE(p["has_more"]);
  p = page("?limit=3");
  EXPECT_EQ(p["assets"].size(), 3u);
  EXPECT_TRUE(p["has_more"]);
  // A since_id that is no number counts as 0: every asset of that second comes back.
  EXPECT_EQ(page("?since_ts=2024-05-01+10%3A00%3A00&since_id=abc")["assets"].size(), 4u);
  EXPECT_EQ(page("?since_ts=2024-05-01+10%3A00%3A00&since_id=2")["assets"].size(), 2u);
  // Past the last asset: an empty page without a cursor.
  auto end = page("?since_ts=2024-05-01+10%3A00%3A00&since_id=4");
  EXPECT_EQ(end.dump(), R"({"assets":[],"next_ts":null,"next_id":null,"has_more":false})");
}

TEST_F(ManifestTest, CursorWalkReturnsEveryAssetOnceInChangeOrder) {
  start();
  // Many assets share a second; ids and times deliberately disagree in order.
  std::vector<std::string> times = {"2024-05-02 08:00:00", "2024-05-01 10:00:00",
                                    "2024-05-01 10:00:00", "2024-05-01 09:59:59",
                                    "2024-05-01 10:00:00", "2024-05-02 08:00:00"};
  std::vector<std::string> all;
  for (int i = 0; i < 60; ++i) all.push_back(times[i % times.size()]);
  add_assets(all);
  std::vector<std::pair<std::string, std::int64_t>> seen;
  std::string ts;
  std::int64_t id = 0;
  for (int guard = 0; guard < 100; ++guard) {
    auto p = page(fmt::format("?since_ts={}&since_id={}&limit=7", url_encode_ts(ts), id));
    for (const auto& a : p["assets"]) {
      seen.emplace_back(a["updated_at"].get<std::string>(), a["id"].get<std::int64_t>());
    }
    if (!p["assets"].empty()) {
      EXPECT_EQ(p["next_ts"], seen.back().first);
      EXPECT_EQ(p["next_id"], seen.back().second);
      ts = p["next_ts"];
      id = p["next_id"];
    }
    if (!p["has_more"]) break;
  }
  ASSERT_EQ(seen.size(), 60u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 60u);

  // A change after the walk comes after the saved cursor, with its new time.
  exec("UPDATE cat_assets SET updated_at = '2024-06-01 00:00:00' WHERE id = 3");
  auto later = page(fmt::format("?since_ts={}&since_id={}", url_encode_ts(ts), id));
  ASSERT_EQ(later["assets"].size(), 1u);
  EXPECT_EQ(later["assets"][0]["id"], 3);
  EXPECT_EQ(later["next_ts"], "2024-06-01 00:00:00");
}

TEST_F(ManifestTest, ChangesOfTheCurrentSecondWaitForTheNextPage) {
  start();
  add_asset("2024-05-01 10:00:00");
  exec("INSERT INTO cat_assets (content_hash) VALUES ('now')");  // changed this second
  auto p = page("");
  // Handing out a cursor inside the open second would lose an asset changed later in
  // that same second; it comes once the second is over.
  ASSERT_EQ(p["assets"].size(), 1u);
  std::string cursor =
      fmt::format("?since_ts={}&since_id={}", url_encode_ts(p["next_ts"]), p["next_id"].get<int>());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto next = page(cursor);
  ASSERT_EQ(next["assets"].size(), 1u);
  EXPECT_EQ(next["assets"][0]["content_hash"], "now");
}

TEST_F(ManifestTest, DatabaseErrorsAnswer500WithSingleQuotes) {
  start();
  add_asset();
  exec("PRAGMA foreign_keys = OFF");
  exec("DROP TABLE cat_file_instances");
  exec("CREATE TABLE cat_file_instances (\"odd \"\"name\" INTEGER)");
  auto r = get("/manifest");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"no such column: fi.filename"})");
  exec("DROP TABLE cat_volumes");
  exec("CREATE VIEW cat_volumes AS SELECT * FROM \"x\"\"y\"");
  r = get("/manifest");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"no such table: main.x'y"})");
}

}  // namespace
}  // namespace tessary::testing
