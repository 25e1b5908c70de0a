// Folder roster bindings through the dispatcher on a real migrated database: exact-text
// keys, the upsert record, the walk in which the nearest bound ancestor decides, and what a
// roster delete does to it.
#include <cstdint>
#include <string>
#include <vector>

#include "rosters/roster_fixture.h"
#include "rosters/statement_trace.h"

namespace tessary::testing {
namespace {

using Paths = std::vector<std::string>;

// Each test gets two rosters from SetUp and thin wrappers over the binding commands. The upsert
// sends its fields as one input object with snake_case keys, while get and effective each take a
// single folderPath argument.
class Bindings : public RosterFixture {
 protected:
  // Runs before every test body, so the case tables can call the rosters 1 and 2 and map them to
  // these ids.
  void SetUp() override {
    r1_ = create_roster(new_roster("Home"));
    r2_ = create_roster(new_roster("Away"));
  }

  // Returns the whole reply instead of asserting, so callers can check either ok or the returned
  // value.
  CommandReply upsert(const ipc::Json& input) {
    return call("roster_binding_upsert", {{"input", input}});
  }
  // ASSERT_TRUE in a void helper ends only this helper when it fails; the calling test carries on,
  // and its later expectations then report the missing binding.
  void bind(const std::string& path, std::int64_t roster, bool cascade) {
    ASSERT_TRUE(upsert({{"folder_path", path}, {"roster_id", roster}, {"cascade", cascade}}).ok);
  }
  // Looks up one stored binding by its exact text; the reply is null when no row has this path.
  ipc::Json get(const std::string& path) {
    return ok("roster_binding_get", {{"folderPath", path}});
  }
  // The walk: the reply names the roster that applies and the bound folder it came from, in the
  // shape that answer builds.
  ipc::Json effective(const std::string& path) {
    return ok("roster_effective_for_folder", {{"folderPath", path}});
  }
  // Either part may be null. A null roster with a path means the nearest bound ancestor has
  // cascade off, and a roster with a null path means the folder itself is bound.
  static ipc::Json answer(ipc::Json roster, ipc::Json from) {
    return {{"roster_id", std::move(roster)}, {"inherited_from", std::move(from)}};
  }
  // Keeps the list's own order, so comparisons also check how roster_binding_list sorts its
  // records.
  static Paths paths(const ipc::Json& list) {
    Paths out;
    for (const auto& r : list) out.push_back(r["folder_path"].get<std::string>());
    return out;
  }

  std::int64_t r1_ = 0;
  std::int64_t r2_ = 0;
};

// From the cases: a folder's own binding applies whatever its cascade, with no inherited_from.
// Otherwise the walk drops the text after the last slash and looks up each parent in turn, and the
// first bound one decides. It gives its roster if cascade is on and null if off, and names itself
// either way. For /a/b/c with /a cascading and /a/b not, /a/b is found first, so the answer is
// null from /a/b and /a is never consulted.
TEST_F(Bindings, TheNearestBoundFolderDecides) {
  struct Stored {
    std::string path;
    int roster;  // 1 or 2
    bool cascade;
  };
  // One scenario: the bindings to store, the folder to ask about, and the expected roster and
  // source.
  struct Case {
    std::vector<Stored> stored;
    std::string folder;
    int roster;        // 0: null
    const char* from;  // null: not inherited
  } cases[] = {
      {{{"/a", 1, false}}, "/a", 1, nullptr},  // a binding applies to its own folder
      {{{"/a", 1, true}, {"/a/b", 2, false}}, "/a/b", 2, nullptr},
      {{{"/a", 1, true}}, "/a/b", 1, "/a"},
      {{{"/a", 1, true}}, "/a/b/c", 1, "/a"},                        // through an unbound parent
      {{{"/a", 1, true}, {"/a/b", 2, false}}, "/a/b/c", 0, "/a/b"},  // hides /a
      {{{"/a", 1, true}, {"/a/b", 2, false}}, "/a/x", 1, "/a"},
      {{{"/a", 1, true}, {"/a/b", 2, true}}, "/a/b/c", 2, "/a/b"},
      {{{"/a", 1, false}}, "/a/b", 0, "/a"},
      {{{"/", 1, true}}, "/Users/x/photos", 1, "/"},
      {{{"/", 1, true}, {"/Users", 2, false}}, "/Users/x/photos", 0, "/Users"},
      {{{"/", 1, true}}, "/", 1, nullptr},
      {{}, "/", 0, nullptr},
      {{{"/a", 1, true}}, "", 0, nullptr},
      {{{"", 1, true}}, "", 1, nullptr},           // the empty text is a key like any other
      {{{"", 1, true}}, "a", 0, nullptr},          // but no walk reaches it
      {{{"/a/b", 1, true}}, "/a/b/", 0, nullptr},  // looks up "/a/b/", then "/a"
      {{{"/a/b", 1, true}, {"/a", 2, true}}, "/a/b/", 2, "/a"},
      {{{"a", 1, true}}, "a/b", 1, "a"},
      {{{"/", 1, true}, {"/a", 1, true}}, "a/b", 0, nullptr},  // relative: never the root
      {{{".", 2, true}}, "./a", 2, "."},
      {{{"/a/b", 1, true}, {"/a", 2, true}}, "/a/b/../c", 1, "/a/b"},  // ".." is a name
      {{{"/A", 1, true}}, "/a/b", 0, nullptr},                         // letter case counts
  };
  for (const auto& c : cases) {
    // Clears the previous case's bindings, since every case runs in this one test's fixture.
    exec("DELETE FROM folder_roster_bindings");
    for (const auto& s : c.stored) bind(s.path, s.roster == 1 ? r1_ : r2_, s.cascade);
    const ipc::Json roster =
        c.roster == 0 ? ipc::Json(nullptr) : ipc::Json(c.roster == 1 ? r1_ : r2_);
    const ipc::Json from = c.from ? ipc::Json(c.from) : ipc::Json(nullptr);
    // The folder is quoted in the failure message, so the empty path still shows up as a case.
    EXPECT_EQ(effective(c.folder), answer(roster, from)) << '"' << c.folder << '"';
  }
}

// The trace counts statements that begin with the per-path lookup, so each count is the number of
// paths the walk tried. With nothing stored, no binding stops the walk early.
TEST_F(Bindings, WalkLooksUpEachParentOnceAndStopsAtTheRoot) {
  StatementTrace trace(db(), "SELECT folder_path, roster_id");
  EXPECT_EQ(effective("/Volumes/Card/Games/Game 1"), answer(nullptr, nullptr));
  EXPECT_EQ(trace.statements().size(), 5u);  // the folder, three parents and the root

  std::string deep;
  // A thousand segments: the folder, its 999 parents and the root make 1001 lookups, one per
  // level.
  for (int i = 0; i < 1000; ++i) deep += "/g" + std::to_string(i);
  trace.clear();
  EXPECT_EQ(effective(deep), answer(nullptr, nullptr));
  EXPECT_EQ(trace.statements().size(), 1001u);

  trace.clear();
  EXPECT_EQ(effective("./a/b"), answer(nullptr, nullptr));
  EXPECT_EQ(trace.statements().size(), 3u);  // ./a/b, ./a and .
}

// Bindings are keyed by their exact folder text. An upsert of a known path rewrites that row in
// place and keeps its created_at.
TEST_F(Bindings, UpsertKeepsOneRowPerExactPath) {
  EXPECT_EQ(ok("roster_binding_list"), ipc::Json::array());
  EXPECT_EQ(upsert({{"folder_path", "/a/b"}, {"roster_id", r1_}, {"cascade", true}}).value,
            nullptr);
  const auto first = get("/a/b");
  // A new row has updated_at equal to created_at.
  EXPECT_EQ(first, (ipc::Json{{"folder_path", "/a/b"},
                              {"roster_id", r1_},
                              {"cascade", true},
                              {"created_at", first["created_at"]},
                              {"updated_at", first["created_at"]}}));
  // A trailing slash, a different letter case, a parent and the relative form are all different
  // keys, so none of them finds the row.
  for (const char* other : {"/a/b/", "/A/b", "/a", "a/b"}) EXPECT_EQ(get(other), nullptr) << other;

  // Ages both stamps to kOldTime so the second upsert's effect on each one can be told apart.
  exec("UPDATE folder_roster_bindings SET created_at = '" + std::string(kOldTime) +
       "', updated_at = '" + kOldTime + "'");
  // The same path again, in the array form.
  EXPECT_EQ(upsert({"/a/b", r2_, false}).value, nullptr);
  const auto second = get("/a/b");
  EXPECT_EQ(second["roster_id"], r2_);
  EXPECT_EQ(second["cascade"], false);
  // created_at is kept and updated_at moves.
  EXPECT_EQ(second["created_at"], kOldTime);
  EXPECT_NE(second["updated_at"], kOldTime);
  // execAndGet reads the first column of the first row, here the only row's cascade, which is
  // stored as the integer 0 for false.
  EXPECT_EQ(count("SELECT cascade FROM folder_roster_bindings"), 0);

  bind("/B", r1_, true);
  bind("/a", r1_, true);
  // The empty text is a key like any other; a key that is no field is ignored.
  ASSERT_TRUE(upsert({{"folder_path", ""}, {"roster_id", r1_}, {"cascade", true}, {"x", 1}}).ok);
  // The list is in byte order of the path text: the empty key comes first, and "/B" comes before
  // "/a" because capitals sort before small letters.
  EXPECT_EQ(paths(ok("roster_binding_list")), (Paths{"", "/B", "/a", "/a/b"}));
  EXPECT_EQ(ok("roster_binding_list")[3], second);
  EXPECT_EQ(get("")["roster_id"], r1_);

  // Delete matches exact text too: "/a" leaves "/a/b" in place, "/a/b/" deletes nothing, and an
  // unknown path is no error.
  EXPECT_EQ(ok("roster_binding_delete", {{"folderPath", "/a"}}), nullptr);
  EXPECT_EQ(ok("roster_binding_delete", {{"folderPath", "/a/b/"}}), nullptr);
  EXPECT_EQ(ok("roster_binding_delete", {{"folderPath", "/none"}}), nullptr);
  EXPECT_EQ(paths(ok("roster_binding_list")), (Paths{"", "/B", "/a/b"}));
}

// Decoding errors carry the command's prefix, and the database's foreign-key refusal comes back
// bare. In both cases the stored list stays as it was.
TEST_F(Bindings, RefusedUpsertsStoreNothing) {
  bind("/a", r1_, true);
  const auto before = ok("roster_binding_list");
  const std::string pre = "invalid args `input` for command `roster_binding_upsert`: ";
  struct Case {
    ipc::Json input;
    std::string want;
  } cases[] = {
      {{{"folder_path", "/a"}, {"roster_id", 404}, {"cascade", false}},
       "FOREIGN KEY constraint failed"},
      {{{"folder_path", "/new"}, {"roster_id", 404}, {"cascade", true}},
       "FOREIGN KEY constraint failed"},
      {{{"folder_path", "/a"}, {"roster_id", r2_}, {"cascade", 1}},
       pre + "invalid type: integer `1`, expected a boolean"},
      {{{"folder_path", "/a"}, {"cascade", true}}, pre + "missing field `roster_id`"},
      {{{"roster_id", r2_}}, pre + "missing field `folder_path`"},
      {{{"folder_path", "/a"}, {"roster_id", r2_}}, pre + "missing field `cascade`"},
      {{"/a", r2_}, pre + "invalid length 2, expected struct UpsertBindingInput with 3 elements"},
      {{"/a", r2_, true, 1}, pre + "invalid length 4, expected fewer elements in array"},
      {{{"folder_path", "/a"}, {"roster_id", "2"}, {"cascade", true}},
       pre + "invalid type: string \"2\", expected i64"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error("roster_binding_upsert", {{"input", c.input}}), c.want) << c.input;
  // With the input argument missing altogether, the message names the missing key.
  EXPECT_EQ(error("roster_binding_upsert", ipc::Json::object()),
            "invalid args `input` for command `roster_binding_upsert`: "
            "command roster_binding_upsert missing required key input");
  // This includes the refused foreign-key upsert on the existing "/a", which left that row
  // untouched.
  EXPECT_EQ(ok("roster_binding_list"), before);
}

// Bindings to a deleted roster go with it, and the walk then finds the next bound ancestor.
TEST_F(Bindings, DeletingARosterRemovesItsBindingsAndTheWalkPassesOver) {
  bind("/s", r1_, true);
  bind("/s/t", r2_, false);
  bind("/other", r2_, true);
  // /s/t is the nearest binding and does not cascade, so the answer is null from /s/t.
  EXPECT_EQ(effective("/s/t/u"), answer(nullptr, "/s/t"));

  // Deleting r2_ removes both /s/t and /other.
  EXPECT_EQ(ok("rosters_delete", {{"id", r2_}}), nullptr);
  EXPECT_EQ(paths(ok("roster_binding_list")), Paths{"/s"});
  // With /s/t gone, the walk reaches /s, which cascades r1_.
  EXPECT_EQ(effective("/s/t/u"), answer(r1_, "/s"));
  // Nothing is bound above /other, the root included.
  EXPECT_EQ(effective("/other/x"), answer(nullptr, nullptr));
}

}  // namespace
}  // namespace tessary::testing
