// search_index over seeded rows: the filters, their combination, order and limits.
#include <gtest/gtest.h>

#include "photo_index/store.h"
#include "support/command_fixture.h"

namespace tessary::testing {
namespace {

using photo_index::IndexEntry;

class IndexSearch : public ::testing::Test, public CommandFixture {
 protected:
  void SetUp() override {
    // Builds a row whose fields are persons, keywords and title, followed by headline and
    // description, which are always left empty.
    auto row = [](std::string path, int64_t mtime, std::optional<int64_t> capture,
                  std::optional<std::string> persons, std::optional<std::string> keywords,
                  std::optional<std::string> title = {}) {
      IndexEntry e;
      e.file_path = std::move(path);
      e.mtime = mtime;
      e.capture_at = capture;
      e.fields = {persons, keywords, title, std::nullopt, std::nullopt};
      return e;
    };
    // Newest first sorts on capture_at where set, else mtime: a 5000, b 4000, d 3000, e 1000 (its
    // capture, not its mtime 2000), c 0. d sits under lower-case /photos, and e under a folder
    // literally named 20%.
    seed({row("/Photos/2024/a.jpg", 100, 5000, "Ana Club", "Final, Goal"),
          row("/Photos/2024/sub/b.jpg", 4000, std::nullopt, "Élan Team", "Banana"),
          row("/Photos/2023/c.jpg", 0, std::nullopt, std::nullopt, "Goal, Final", "100%_done"),
          row("/photos/2024/d.jpg", 3000, std::nullopt, "bob", std::nullopt, "Sunset"),
          row("/Photos/20%/e.jpg", 2000, 1000, "Cara", "Ana")});
  }
  void seed(const std::vector<IndexEntry>& rows) {
    auto conn = db().writer();
    for (const auto& e : rows) photo_index::write_entry(*conn, e);
  }
  // Collects the file names in the order the reply gives them.
  std::vector<std::string> names(const ipc::Json& query) {
    auto r = call("search_index", {{"query", query}});
    EXPECT_TRUE(r.ok) << query << " -> " << r.value;
    std::vector<std::string> out;
    for (const auto& e : r.value) out.push_back(e["file_name"].get<std::string>());
    return out;
  }
  using Names = std::vector<std::string>;
};

TEST_F(IndexSearch, FiltersAsATable) {
  // anywhere trims surrounding blanks but keeps the words as one phrase, so "club ana" finds
  // nothing, and blank text applies no filter. keywords matches the stored joined text "Final,
  // Goal" as written, so the comma needs its space.
  struct Case {
    ipc::Json query;
    // folder matches whole components: /Photos/2024 takes sub/b.jpg but not d.jpg under /photos,
    // trailing slashes are dropped, /Photos/20 matches nothing, and "/" or blank matches
    // everything. Null query values count as absent.
    Names expected;
  } cases[] = {
      {ipc::Json::object(), {"a.jpg", "b.jpg", "d.jpg", "e.jpg", "c.jpg"}},  // newest first
      {{{"anywhere", "ana"}}, {"a.jpg", "b.jpg", "e.jpg"}},  // Ana Club, Banana, keyword Ana
      {{{"anywhere", "  ana club\t"}}, {"a.jpg"}},
      {{{"anywhere", "club ana"}}, {}},
      {{{"anywhere", "   "}}, {"a.jpg", "b.jpg", "d.jpg", "e.jpg", "c.jpg"}},
      {{{"persons", "ÉLAN"}}, {"b.jpg"}},
      {{{"keywords", "final, goal"}}, {"a.jpg"}},  // adjacent items in stored order only
      {{{"keywords", "final,goal"}}, {}},
      {{{"anywhere", "goal"}, {"persons", "ana"}}, {"a.jpg"}},
      {{{"title", "0%_d"}}, {"c.jpg"}},  // "%" and "_" keep their LIKE meaning
      {{{"persons", "b_b"}}, {"d.jpg"}},
      {{{"title", "x"}}, {}},  // NULL fields never match
      {{{"folder", "/Photos/2024"}}, {"a.jpg", "b.jpg"}},
      {{{"folder", "/Photos/2024//"}}, {"a.jpg", "b.jpg"}},
      {{{"folder", "/Photos/20"}}, {}},
      {{{"folder", "/Photos/20%"}}, {"e.jpg"}},  // the folder text is taken literally
      {{{"folder", "/"}}, {"a.jpg", "b.jpg", "d.jpg", "e.jpg", "c.jpg"}},
      {{{"folder", "  "}}, {"a.jpg", "b.jpg", "d.jpg", "e.jpg", "c.jpg"}},
      {{{"date_from", 1000}, {"date_to", 4000}}, {"b.jpg", "d.jpg", "e.jpg"}},  // inclusive
      {{{"date_from", 4001}, {"date_to", 4000}}, {}},
      {{{"date_to", 0}}, {"c.jpg"}},  // mtime 0 and no capture time: key 0
      {{{"limit", 2}}, {"a.jpg", "b.jpg"}},
      {{{"limit", 0}}, {}},
      {{{"anywhere", nullptr}, {"limit", nullptr}}, {"a.jpg", "b.jpg", "d.jpg", "e.jpg", "c.jpg"}},
  };
  // Each mismatch prints its query, and the loop runs every case even after one fails.
  for (const auto& c : cases) EXPECT_EQ(names(c.query), c.expected) << c.query;
}

// The seeded rows set no file_size, which comes back as 0; fields never set come back null.
TEST_F(IndexSearch, HitsCarryTheStoredValues) {
  auto r = call("search_index", {{"query", {{"persons", "ana"}}}});
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0], (ipc::Json{{"file_path", "/Photos/2024/a.jpg"},
                                   {"file_name", "a.jpg"},
                                   {"mtime", 100},
                                   {"file_size", 0},
                                   {"capture_at", 5000},
                                   {"persons", "Ana Club"},
                                   {"keywords", "Final, Goal"},
                                   {"title", nullptr},
                                   {"headline", nullptr},
                                   {"description", nullptr}}));
}

TEST_F(IndexSearch, LimitIsCappedAndDefaultsTo2000) {
  // 10050 bulk rows plus the five seeded: with no limit 2000 come back, and a limit of 50000 is
  // cut to 10000.
  std::vector<IndexEntry> many(10050);
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].file_path = "/bulk/" + std::to_string(i) + ".jpg";
    many[i].mtime = static_cast<int64_t>(i);
  }
  seed(many);
  EXPECT_EQ(call("search_index", {{"query", ipc::Json::object()}}).value.size(), 2000u);
  EXPECT_EQ(call("search_index", {{"query", {{"limit", 50000}}}}).value.size(), 10000u);
}

TEST_F(IndexSearch, WrongTypesAreArgumentErrors) {
  // A string date, a negative limit and a fractional limit each fail; rfind at position 0 tests
  // the message prefix.
  for (const auto& q :
       {ipc::Json{{"date_from", "2024"}}, ipc::Json{{"limit", -1}}, ipc::Json{{"limit", 2.5}}}) {
    auto r = call("search_index", {{"query", q}});
    ASSERT_FALSE(r.ok) << q;
    EXPECT_EQ(
        r.value.get<std::string>().rfind("invalid args `query` for command `search_index`", 0), 0u)
        << r.value;
  }
}

}  // namespace
}  // namespace tessary::testing
