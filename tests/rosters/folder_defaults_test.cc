// Folder template defaults through the dispatcher on a real migrated database: exact-text
// keys, the upsert that keeps its first time, the walk up the lexical parents and what a
// template delete does to it.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rosters/roster_fixture.h"
#include "rosters/statement_trace.h"

namespace tessary::testing {
namespace {

using Paths = std::vector<std::string>;
// Passed to every StatementTrace below as the text of the statements to trace; looked_up then
// reads one folder path from each traced statement.
constexpr const char* kLookup = "SELECT folder_path, template_id";

// Each test starts with two stored templates, A and B, whose ids SetUp keeps in a_ and b_.
class FolderDefaults : public RosterFixture {
 protected:
  void SetUp() override {
    a_ = create_template(new_template("A"));
    b_ = create_template(new_template("B"));
  }

  // Returns the whole reply, not just its value, so callers can check ok for a valid upsert and
  // look at value or the error for a refused one.
  CommandReply upsert(const std::string& path, const ipc::Json& template_id) {
    return call("folder_template_default_upsert",
                {{"folderPath", path}, {"templateId", template_id}});
  }
  ipc::Json get(const std::string& path) {
    return ok("folder_template_default_get", {{"folderPath", path}});
  }
  ipc::Json effective(const std::string& path) {
    return ok("folder_template_default_effective", {{"folderPath", path}});
  }
  // Keeps the list's row order, so comparing against a vector also checks how the dispatcher sorts
  // the list.
  static Paths paths(const ipc::Json& list) {
    Paths out;
    for (const auto& r : list) out.push_back(r["folder_path"].get<std::string>());
    return out;
  }
  // The paths the statements in `trace` looked up, in order.
  static Paths looked_up(const StatementTrace& trace) {
    Paths out;
    for (const auto& sql : trace.statements()) {
      // The path is the text after the first "= '", minus the last character. This assumes each
      // traced statement ends with the closing quote of the path literal, e.g. "... = '/x'" gives
      // "/x".
      const auto quote = sql.find("= '");
      out.push_back(sql.substr(quote + 3, sql.size() - quote - 4));
    }
    return out;
  }

  // Ids of templates A and B, set in SetUp.
  std::int64_t a_ = 0;
  std::int64_t b_ = 0;
};

TEST_F(FolderDefaults, EffectiveTakesTheNearestDefaultOnTheLexicalPath) {
  struct Case {
    std::map<std::string, char> stored;  // path -> template 'A' or 'B'
    std::string folder;
    char want;  // 0: null
  } cases[] = {
      {{{"/x", 'A'}, {"/x/y/z", 'B'}}, "/x/y/z", 'B'},  // its own default beats an ancestor's
      {{{"/x", 'A'}}, "/x/y/z", 'A'},
      {{{"/", 'B'}}, "/x/y/z", 'B'},
      {{{"/x", 'A'}, {"/", 'B'}}, "/x/y/z", 'A'},
      {{{"/x/y", 'A'}}, "/x/y/", 0},  // looks up "/x/y/", then "/x"
      {{{"/x/y", 'A'}, {"/x", 'B'}}, "/x/y/", 'B'},
      {{{"/x/y", 'A'}}, "/x//y/z", 0},  // the parent is "/x//y", a different key
      {{{"x", 'A'}}, "x/y", 'A'},
      {{{"/x", 'A'}, {"/", 'B'}}, "x/y", 0},  // a relative path never reaches the root
      {{{"", 'A'}}, "x", 0},                  // nor the empty text
      {{{"", 'A'}}, "", 'A'},                 // which is still a key of its own
      {{{".", 'A'}}, "./a", 'A'},
      {{{"/a/b", 'A'}, {"/a", 'B'}}, "/a/b/..", 'A'},  // ".." is not resolved
      {{{"/photos", 'A'}}, "/Photos/a", 0},            // letter case counts
      {{{"/x", 'A'}}, "/y/z", 0},
      {{}, "/", 0},
  };
  // A global default of template A is stored, but the cases with no hit still expect null, so
  // effective only ever returns a folder default.
  exec("INSERT INTO settings (key, value) VALUES ('roster_default_template_id', '" +
       std::to_string(a_) + "')");
  for (const auto& c : cases) {
    // The table is emptied before each case so no stored path carries over from an earlier case.
    exec("DELETE FROM folder_template_defaults");
    for (const auto& [path, t] : c.stored) ASSERT_TRUE(upsert(path, t == 'A' ? a_ : b_).ok);
    // A want of 0 means JSON null; 'A' and 'B' stand for the ids in a_ and b_.
    const ipc::Json want = c.want == 0 ? ipc::Json(nullptr) : ipc::Json(c.want == 'A' ? a_ : b_);
    EXPECT_EQ(effective(c.folder), want) << '"' << c.folder << '"';
  }
}

// No default is stored during the loop, so every walk runs to its end, and the trace holds exactly
// the folder itself followed by each lexical parent.
TEST_F(FolderDefaults, WalkLooksUpEachParentOnceNearestFirst) {
  StatementTrace trace(db(), kLookup);
  struct Case {
    std::string folder;
    Paths lookups;
  } cases[] = {
      {"/Volumes/Card/Season/Game one",
       {"/Volumes/Card/Season/Game one", "/Volumes/Card/Season", "/Volumes/Card", "/Volumes", "/"}},
      {"/a//b/", {"/a//b/", "/a", "/"}},
      {"x/y", {"x/y", "x"}},
      {"./a", {"./a", "."}},
      {"/", {"/"}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    trace.clear();
    EXPECT_EQ(effective(c.folder), nullptr);
    EXPECT_EQ(looked_up(trace), c.lookups) << c.folder;
  }
  // The walk stops at the first hit.
  ASSERT_TRUE(upsert("/Volumes/Card", a_).ok);
  trace.clear();
  EXPECT_EQ(effective("/Volumes/Card/Season/Game one"), a_);
  // "/Volumes/Card/Season/Game one", "/Volumes/Card/Season" and "/Volumes/Card" are looked up, and
  // the hit stops the walk before "/Volumes" and "/".
  EXPECT_EQ(looked_up(trace).size(), 3u);
}

TEST_F(FolderDefaults, AThousandComponentsTakeAThousandAndOneLookups) {
  std::string path;
  // This builds "/f0/f1/.../f999".
  for (int i = 0; i < 1000; ++i) path += "/f" + std::to_string(i);
  StatementTrace trace(db(), kLookup);
  EXPECT_EQ(effective(path), nullptr);
  // The walk looks up the path itself, then 999 parents down to "/f0", then "/": 1 + 999 + 1 =
  // 1001.
  EXPECT_EQ(trace.statements().size(), 1001u);
}

TEST_F(FolderDefaults, UpsertGetListAndDeleteUseTheExactText) {
  EXPECT_EQ(ok("folder_template_default_list"), ipc::Json::array());
  EXPECT_EQ(upsert("/x/y", a_).value, nullptr);
  const auto first = get("/x/y");
  EXPECT_EQ(keys(first), (Paths{"folder_path", "template_id", "created_at", "updated_at"}));
  EXPECT_EQ(first["template_id"], a_);
  // On a first insert both timestamps hold the same value.
  EXPECT_EQ(first["created_at"], first["updated_at"]);
  for (const char* other : {"/x/y/", "/X/y", " /x/y", "/x", "/x/y/z"}) {
    EXPECT_EQ(get(other), nullptr) << other;
  }

  // A second upsert replaces the template and the update time, never the first time.
  exec("UPDATE folder_template_defaults SET created_at = '" + std::string(kOldTime) +
       "', updated_at = '" + kOldTime + "'");
  EXPECT_EQ(upsert("/x/y", b_).value, nullptr);
  const auto second = get("/x/y");
  EXPECT_EQ(second["template_id"], b_);
  EXPECT_EQ(second["created_at"], kOldTime);
  EXPECT_NE(second["updated_at"], kOldTime);

  // The list is ordered by the raw text, so "/B" comes before "/a" (upper case sorts first). "/a
  // b" comes before "/a/b" because a space sorts before '/'.
  for (const char* p : {"/a/b", "/a b", "/a", "/B", "/x"}) ASSERT_TRUE(upsert(p, a_).ok);
  EXPECT_EQ(paths(ok("folder_template_default_list")),
            (Paths{"/B", "/a", "/a b", "/a/b", "/x", "/x/y"}));
  // Index 5 is "/x/y", and the list row must equal what get returned for it.
  EXPECT_EQ(ok("folder_template_default_list")[5], second);

  EXPECT_EQ(ok("folder_template_default_delete", {{"folderPath", "/x"}}), nullptr);
  EXPECT_EQ(ok("folder_template_default_delete", {{"folderPath", "/nothing"}}), nullptr);
  // Deleting a path with no row still returns null. "/a/" is a different key from "/a", so nothing
  // is removed.
  EXPECT_EQ(ok("folder_template_default_delete", {{"folderPath", "/a/"}}), nullptr);
  EXPECT_EQ(paths(ok("folder_template_default_list")), (Paths{"/B", "/a", "/a b", "/a/b", "/x/y"}));
}

TEST_F(FolderDefaults, RefusalsLeaveTheStoredDefaultAsItWas) {
  ASSERT_TRUE(upsert("/x", a_).ok);
  const auto before = ok("folder_template_default_list");
  const std::string pre =
      "invalid args `templateId` for command `folder_template_default_upsert`: ";
  struct Case {
    ipc::Json args;
    std::string want;
  } cases[] = {
      {{{"folderPath", "/x"}, {"templateId", 404}}, "FOREIGN KEY constraint failed"},
      {{{"folderPath", "/new"}, {"templateId", 404}}, "FOREIGN KEY constraint failed"},
      {{{"folderPath", "/x"}, {"templateId", "1"}},
       pre + "invalid type: string \"1\", expected i64"},
      {{{"folderPath", "/x"}, {"templateId", 1.5}},
       pre + "invalid type: floating point `1.5`, expected i64"},
      {{{"folderPath", "/x"}, {"templateId", nullptr}}, pre + "invalid type: null, expected i64"},
      {{{"folderPath", "/x"}},
       pre + "command folder_template_default_upsert missing required key templateId"},
      {{{"folderPath", 5}, {"templateId", b_}},
       "invalid args `folderPath` for command `folder_template_default_upsert`: "
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error("folder_template_default_upsert", c.args), c.want) << c.args;
  }
  // None of the refused upserts changed the stored default for "/x".
  EXPECT_EQ(ok("folder_template_default_list"), before);
  EXPECT_EQ(error("folder_template_default_effective", ipc::Json::object()),
            "invalid args `folderPath` for command `folder_template_default_effective`: "
            "command folder_template_default_effective missing required key folderPath");
}

TEST_F(FolderDefaults, DeletingATemplateRemovesItsDefaultsAndTheWalkPassesOver) {
  ASSERT_TRUE(upsert("/s", a_).ok);
  ASSERT_TRUE(upsert("/s/t", b_).ok);
  ASSERT_TRUE(upsert("/s/t/u", b_).ok);
  ASSERT_TRUE(upsert("/other", b_).ok);
  EXPECT_EQ(effective("/s/t/u/v"), b_);

  // Deleting B removes all three of its defaults. The walk from "/s/t/u/v" then reaches "/s" and
  // returns A, and "/other/x" finds nothing.
  EXPECT_EQ(ok("roster_templates_delete", {{"id", b_}}), nullptr);
  EXPECT_EQ(paths(ok("folder_template_default_list")), Paths{"/s"});
  EXPECT_EQ(effective("/s/t/u/v"), a_);
  EXPECT_EQ(effective("/other/x"), nullptr);
}

}  // namespace
}  // namespace tessary::testing
