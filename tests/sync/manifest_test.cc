// The manifest route on a catalog with hand-set change times.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include "db/columns.h"
#include "sync/manifest.h"
#include "sync/protocol.h"
#include "sync_fixture.h"

namespace tessary::testing {
namespace {

using Json = nlohmann::ordered_json;

// Exercises the /manifest route of the fixture's server over catalog rows written directly with
// SQL, comparing whole response bodies byte for byte or checking page sizes and cursors. A page
// lists assets in (updated_at, id) order after the cursor given by since_ts and since_id; limit is
// clamped to 1 through 2000 and defaults to 500; next_ts and next_id name the page's last asset
// and are null on an empty page. The later tests derive each expected record from an AssetSpec by
// the rules the route must follow, then walk the pages through the cursor with the timestamp
// percent-encoded.
class ManifestTest : public SyncFixture {
 protected:
  // Every page also checks status 200 and the JSON content type, so a failing query shows its
  // body.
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
    // The filename is the part after the last '/': "Games/Finals/IMG_1.JPG" gives "IMG_1.JPG";
    // with no slash rfind gives npos, npos + 1 wraps to 0, and the whole path is the filename.
    q.bind(4, rel_path.substr(rel_path.rfind('/') + 1));
    q.bind(5, role);
    q.exec();
  }
};

// Encodes only what these fixture times hold: "2024-05-01 10:00:00" becomes
// "2024-05-01+10%3A00%3A00"; every other character passes unchanged.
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
  // The route closes each connection after its answer, which the header must say.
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
  // c changed at 09:00 and comes first; a and b share a time and go by id. The raw copy names a's
  // file and folder, the two volumes labelled "Card" give one label, labels are sorted, people
  // keeps its repeat, and b's preview without quality gives has_preview true but preview_gen null.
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
  // 2001 assets, one more than the largest allowed limit, so every case still has more to give;
  // minutes cycle 00 to 59.
  for (int i = 0; i < 2001; ++i) times.push_back(fmt::format("2024-05-01 10:{:02d}:00", i % 60));
  add_assets(times);
  struct Case {
    std::string query;
    size_t count;
    bool has_more;
  };
  // "+3" gets the default while "%2B3" is read as 3, so a raw '+' is decoded as a space; a decimal
  // or a number beyond int64 also falls back to 500, and anything below 1 becomes 1.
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
  // With exactly limit assets left, has_more is false: the route must see that no further row
  // exists, not merely that the page is full.
  auto p = page("?limit=4");
  EXPECT_EQ(p["assets"].size(), 4u);
  EXPECT_FALSE(p["has_more"]);
  p = page("?limit=3");
  EXPECT_EQ(p["assets"].size(), 3u);
  EXPECT_TRUE(p["has_more"]);
  // A since_id that is no number counts as 0: every asset of that second comes back.
  EXPECT_EQ(page("?since_ts=2024-05-01+10%3A00%3A00&since_id=abc")["assets"].size(), 4u);
  // Ids are compared only within the cursor's second: the two assets with ids above 2 come back.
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
  // 60 assets cycle through the six times, so up to twenty share a second and id order disagrees
  // with time order.
  for (int i = 0; i < 60; ++i) all.push_back(times[i % times.size()]);
  add_assets(all);
  std::vector<std::pair<std::string, std::int64_t>> seen;
  std::string ts;
  std::int64_t id = 0;
  // The guard caps the walk at 100 pages, so a cursor that never advances fails instead of
  // hanging; 60 assets in pages of 7 need 9.
  for (int guard = 0; guard < 100; ++guard) {
    auto p = page(fmt::format("?since_ts={}&since_id={}&limit=7", url_encode_ts(ts), id));
    for (const auto& a : p["assets"]) {
      seen.emplace_back(a["updated_at"].get<std::string>(), a["id"].get<std::int64_t>());
    }
    // The cursor advances only from a page with assets, and must name that page's last asset.
    if (!p["assets"].empty()) {
      EXPECT_EQ(p["next_ts"], seen.back().first);
      EXPECT_EQ(p["next_id"], seen.back().second);
      ts = p["next_ts"];
      id = p["next_id"];
    }
    if (!p["has_more"]) break;
  }
  ASSERT_EQ(seen.size(), 60u);
  // Sorted (updated_at, id) pairs prove change order, and 60 distinct pairs prove no asset came
  // twice.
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
  // The insert and the first page must fall in one second; on a loaded machine the clock may
  // tick between them, and then the row is simply tried again.
  const auto second = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  Json p;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto before = second();
    exec("INSERT INTO cat_assets (content_hash) VALUES ('now')");  // changed this second
    p = page("");
    // When the clock ticked during the page, the row is removed and the attempt repeated, since
    // the row could then appear on the first page.
    if (second() == before) break;
    exec("DELETE FROM cat_assets WHERE content_hash = 'now'");
  }
  // Handing out a cursor inside the open second would lose an asset changed later in
  // that same second; it comes once the second is over.
  ASSERT_EQ(p["assets"].size(), 1u);
  std::string cursor =
      fmt::format("?since_ts={}&since_id={}", url_encode_ts(p["next_ts"]), p["next_id"].get<int>());
  // A little over a second, so the insert's second is over before the cursor is used.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto next = page(cursor);
  ASSERT_EQ(next["assets"].size(), 1u);
  EXPECT_EQ(next["assets"][0]["content_hash"], "now");
}

TEST_F(ManifestTest, DatabaseErrorsAnswer500WithSingleQuotes) {
  start();
  add_asset();
  // Foreign keys go off so tables that other rows refer to can be dropped and replaced.
  exec("PRAGMA foreign_keys = OFF");
  exec("DROP TABLE cat_file_instances");
  // A column name holding a double quote, so the route's query fails on fi.filename.
  exec("CREATE TABLE cat_file_instances (\"odd \"\"name\" INTEGER)");
  auto r = get("/manifest");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"no such column: fi.filename"})");
  exec("DROP TABLE cat_volumes");
  exec("CREATE VIEW cat_volumes AS SELECT * FROM \"x\"\"y\"");
  r = get("/manifest");
  EXPECT_EQ(r.status, 500);
  // The quote in the table name x"y comes back as a single quote, so the message sits inside the
  // JSON string without an escape.
  EXPECT_EQ(r.body, R"({"error":"no such table: main.x'y"})");
}

}  // namespace
}  // namespace tessary::testing

namespace tessary::testing {
namespace {

// Every byte but unreserved ones as %XX.
std::string url_encode(const std::string& text) {
  // Unreserved means ASCII letters and digits plus '-', '_' and '.', assuming the default C locale
  // for isalnum; every other byte becomes '%' and two uppercase hex digits, high nibble first: a
  // space gives %20 and byte 0xC3 gives %C3.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // The unsigned cast keeps bytes above 0x7F from going negative, both for isalnum and for
    // indexing kHex.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

struct FileSpec {
  int volume;  // index into the volume table of the test; -1 for a drive with no row
  std::string rel_path, filename, role;
};

// One asset's stored values, used both to insert the row and to build the expected record, so the
// two come from the same data.
struct AssetSpec {
  std::string updated_at;
  std::optional<std::int64_t> capture_at, width, height;
  std::int64_t rating = 0;
  std::optional<std::string> people, keywords;
  std::vector<FileSpec> files;  // inserted in this order, so ids ascend
  bool preview = false;
  std::optional<std::int64_t> preview_dim, preview_quality;
};

// The record the phone should get, built from the fixture's own values.
Json expected_record(std::int64_t id, const std::string& hash, const AssetSpec& a,
                     const std::vector<std::string>& labels) {
  // Raw ranks before original, which ranks before any other role; the test is case-sensitive, so
  // "RAW" ranks with "sidecar".
  auto rank = [](const std::string& role) { return role == "raw" ? 0 : role == "original" ? 1 : 2; };
  const FileSpec* chosen = nullptr;
  for (const auto& f : a.files) {
    if (chosen == nullptr || rank(f.role) < rank(chosen->role)) chosen = &f;  // first wins ties
  }
  std::string folder;
  // Without a '/' the folder stays empty; "/abs.jpg" also gives an empty folder, since rfind finds
  // the slash at position 0.
  if (chosen != nullptr && chosen->rel_path.find('/') != std::string::npos) {
    folder = chosen->rel_path.substr(0, chosen->rel_path.rfind('/'));
  }
  // Null text counts as an empty array; text that does not parse, or any item that is no string,
  // gives [].
  auto strings = [](const std::optional<std::string>& text) {
    Json parsed = text ? Json::parse(*text, nullptr, false) : Json::array();
    if (!parsed.is_array()) return Json::array();
    for (const auto& item : parsed) {
      if (!item.is_string()) return Json::array();
    }
    return parsed;
  };
  // A set gives distinct labels in byte order, so the two "Card" volumes count once; a file with
  // volume -1 adds no label but can still be the chosen file.
  std::set<std::string> volumes;
  for (const auto& f : a.files) {
    if (f.volume >= 0) volumes.insert(labels[static_cast<size_t>(f.volume)]);
  }
  Json gen;
  // preview_gen stays JSON null unless the asset has a preview with both a dimension and a
  // quality: 2560 and 85 give "2560q85".
  if (a.preview && a.preview_dim && a.preview_quality) {
    gen = fmt::format("{}q{}", *a.preview_dim, *a.preview_quality);
  }
  auto opt = [](const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(); };
  return Json{{"id", id},
              {"content_hash", hash},
              {"capture_at", opt(a.capture_at)},
              {"width", opt(a.width)},
              {"height", opt(a.height)},
              {"rating", a.rating},
              {"filename", chosen != nullptr ? chosen->filename : ""},
              {"folder", folder},
              {"people", strings(a.people)},
              {"keywords", strings(a.keywords)},
              {"volumes", std::vector<std::string>(volumes.begin(), volumes.end())},
              {"has_preview", a.preview},
              {"preview_gen", gen},
              {"updated_at", a.updated_at}};
}

TEST_F(ManifestTest, PagesMatchRecordsBuiltFromTheStoredValues) {
  start();
  // Labels repeat, and hold a quote, an emoji, an invalid byte, a tab and a backslash, so the
  // written strings must escape each one as the library does.
  const std::vector<std::string> labels = {"Card", "Card", "Backup \"B\"", "Zoë 😀",
                                           "bad \xff label", "tab\tand \\ slash"};
  std::vector<std::int64_t> volume_ids;
  for (const auto& l : labels) volume_ids.push_back(add_volume(l));

  const std::vector<AssetSpec> specs = {
      // Raw and original copies: the raw one names the photo although the original came first.
      {"2024-05-02 08:00:00", 1714550400, 6000, 4000, 4, R"( [ "Ana" , "Bo\u00e9" ] )",
       R"(["x",1])",
       {{0, "Games/\"Finals\"\\2024/IMG_1.JPG", "IMG_1.JPG", "original"},
        {1, "Games/\"Finals\"\\2024/Raw/IMG_1.CR3", "IMG_1.CR3", "raw"},
        {2, "IMG_1.JPG", "IMG_1.JPG", "original"}},
       true, 2560, 85},
      // No files, no preview, nothing readable in people or keywords.
      {"2024-05-01 10:00:00", std::nullopt, std::nullopt, std::nullopt, 0, "not json", std::nullopt,
       {}, false, std::nullopt, std::nullopt},
      // Roles that are neither raw nor original (case counts): the lowest id wins; the only
      // copy at the top of its drive has no folder. A preview without a quality.
      {"2024-05-01 10:00:00", 1, 2, 3, 5, R"(["Zoë \"Z\"","a\\b","\/"])", R"([])",
       {{3, "Zoë 😀\n.jpg", "Zoë 😀\n.jpg", "RAW"}, {4, "x/y.xmp", "y.xmp", "sidecar"}},
       true, 2048, std::nullopt},
      // Invalid UTF-8 in names; an array holding invalid UTF-8 is no array of strings.
      {"2024-05-01 10:00:00", -5, 0, 0, 1, "[\"bad \xff\"]", R"(["ok","fine"])",
       {{5, "dir\xff/f\xfe.jpg", "f\xfe.jpg", "original"}, {-1, "lost/f.jpg", "f.jpg", "raw"}},
       true, std::nullopt, 90},
      // Change times that differ only after the second, and by a byte above 0x7F.
      {"2024-05-01 10:00:00.5", std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt,
       R"(["tab\there"])", {{0, "a/b/c.jpg", "c.jpg", "original"}}, false, std::nullopt,
       std::nullopt},
      {"2024-05-01 10:00:00\xc3\xa9", std::nullopt, std::nullopt, std::nullopt, 0,
       std::nullopt, std::nullopt, {{1, "a/c.jpg", "c.jpg", "original"}}, false, std::nullopt,
       std::nullopt},
      {"2024-04-30 23:59:59", std::nullopt, std::nullopt, std::nullopt, 2, R"(["Solo"])",
       std::nullopt, {{2, "/abs.jpg", "abs.jpg", "raw"}}, true, 512, 80},
  };

  std::vector<std::pair<std::string, Json>> expected;  // by (updated_at, id)
  std::vector<std::pair<std::string, std::int64_t>> order;
  exec("PRAGMA foreign_keys = OFF");  // a copy on a drive whose row is gone
  for (size_t i = 0; i < specs.size(); ++i) {
    const AssetSpec& a = specs[i];
    // Hashes are i + 1 as 64 lowercase hex digits: the first asset gets 63 zeros then "1".
    std::string hash = fmt::format("{:064x}", i + 1);
    std::int64_t id = 0;
    {
      auto w = app_.db->writer();
      SQLite::Statement q(*w,
                          "INSERT INTO cat_assets (content_hash, capture_at, width, height, "
                          "rating, people, keywords, updated_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      q.bind(1, hash);
      db::bind_opt(q, 2, a.capture_at);
      db::bind_opt(q, 3, a.width);
      db::bind_opt(q, 4, a.height);
      q.bind(5, a.rating);
      db::bind_opt(q, 6, a.people);
      db::bind_opt(q, 7, a.keywords);
      q.bind(8, a.updated_at);
      q.exec();
      id = w->getLastInsertRowid();
      for (const auto& f : a.files) {
        SQLite::Statement fq(*w,
                             "INSERT INTO cat_file_instances (asset_id, volume_id, rel_path, "
                             "filename, role) VALUES (?1, ?2, ?3, ?4, ?5)");
        fq.bind(1, id);
        // A file with volume -1 gets volume id 999 and adds no label to the expected record.
        fq.bind(2, f.volume >= 0 ? volume_ids[static_cast<size_t>(f.volume)] : 999);
        fq.bind(3, f.rel_path);
        fq.bind(4, f.filename);
        fq.bind(5, f.role);
        fq.exec();
      }
    }
    if (a.preview) add_derivative(id, "preview", a.preview_dim, a.preview_quality);
    // Every asset also gets a thumb derivative, which must not count as a preview: assets without
    // one still expect has_preview false.
    add_derivative(id, "thumb");
    order.emplace_back(a.updated_at, id);
    expected.emplace_back(a.updated_at, expected_record(id, hash, a, labels));
  }
  exec("PRAGMA foreign_keys = ON");
  // Indexes are sorted by (updated_at, id) compared as bytes: "10:00:00" sorts before
  // "10:00:00.5", which sorts before "10:00:00é", since '.' is 0x2E and é starts with 0xC3.
  std::vector<size_t> by_change(specs.size());
  for (size_t i = 0; i < by_change.size(); ++i) by_change[i] = i;
  std::sort(by_change.begin(), by_change.end(),
            [&](size_t a, size_t b) { return order[a] < order[b]; });

  // The whole catalog in one page, then in pages of three through the cursor.
  for (size_t limit : {size_t{100}, size_t{3}}) {
    std::string query = fmt::format("?limit={}", limit);
    for (size_t first = 0;; first += limit) {
      Json want{{"assets", Json::array()}, {"next_ts", nullptr}, {"next_id", nullptr},
                {"has_more", false}};
      size_t end = std::min(first + limit, by_change.size());
      for (size_t k = first; k < end; ++k) want["assets"].push_back(expected[by_change[k]].second);
      if (end > first) {
        want["next_ts"] = order[by_change[end - 1]].first;
        want["next_id"] = order[by_change[end - 1]].second;
      }
      // has_more is true while assets remain after this page's end.
      want["has_more"] = end < by_change.size();
      auto r = get("/manifest" + query);
      ASSERT_EQ(r.status, 200) << query;
      EXPECT_EQ(r.body, sync::compact(want)) << query;
      if (!want["has_more"]) break;
      // The next query is built from the expected cursor, and url_encode is used because these
      // times hold '.' and bytes above 0x7F that url_encode_ts would pass raw.
      query = fmt::format("?limit={}&since_ts={}&since_id={}", limit,
                          url_encode(want["next_ts"].get<std::string>()), want["next_id"].get<std::int64_t>());
    }
  }
}

}  // namespace
}  // namespace tessary::testing
