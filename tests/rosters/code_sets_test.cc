// Code sets and their rows through the dispatcher on a real migrated database: trimming of
// names and codes, the database's own refusals, the order of lists, the all-or-nothing row
// replace and what a delete takes with it.
#include <string>
#include <vector>

#include "rosters/roster_fixture.h"

namespace tessary::testing {
namespace {

using Names = std::vector<std::string>;

// Builds the object form of a create input. The default column count of 3 lies inside the range
// the database accepts; the tests below see 1, 7 and 9 refused and 2, 3 and 6 stored.
ipc::Json new_set(const std::string& name, std::int64_t column_count = 3) {
  return {{"name", name}, {"column_count", column_count}};
}

// Builds one row of a replace list, with a default sort_index of 0.
ipc::Json code_row(const std::string& code, std::int64_t sort_index = 0) {
  return {{"code", code}, {"sort_index", sort_index}};
}

class CodeSets : public RosterFixture {
 protected:
  // Returns the new set's id, which the create command answers with.
  std::int64_t create(const ipc::Json& input) {
    return ok("code_sets_create", {{"input", input}}).get<std::int64_t>();
  }
  ipc::Json get(std::int64_t id) { return ok("code_sets_get", {{"id", id}}); }
  ipc::Json rows(std::int64_t set) { return ok("code_set_rows_list", {{"setId", set}}); }
  ipc::Json replace(std::int64_t set, const ipc::Json& list) {
    return ok("code_set_rows_replace", {{"setId", set}, {"rows", list}});
  }
  // Collects each row's code in list order, so order checks compare plain strings.
  static Names codes(const ipc::Json& list) {
    Names out;
    for (const auto& r : list) out.push_back(r["code"].get<std::string>());
    return out;
  }
};

TEST_F(CodeSets, CreateStoresDefaultsAndTheTrimmedName) {
  // On an empty database the list is an empty array. A missing id gives null, not an error.
  EXPECT_EQ(ok("code_sets_list"), ipc::Json::array());
  EXPECT_EQ(get(999), nullptr);

  // The leading non-ASCII space and the trailing space and TAB are trimmed, so the name is stored
  // as "Teams".
  const auto id = create(new_set("\u3000 Teams \t"));
  const auto s = get(id);
  EXPECT_EQ(keys(s), (Names{"id", "name", "column_count", "description", "source", "source_file",
                            "sort_index", "created_at", "updated_at", "row_count"}));
  // created_at is taken from the answer because its value is not known in advance. updated_at must
  // equal it on a fresh set.
  EXPECT_EQ(s, (ipc::Json{{"id", id},
                          {"name", "Teams"},
                          {"column_count", 3},
                          {"description", nullptr},
                          {"source", "local"},
                          {"source_file", nullptr},
                          {"sort_index", 0},
                          {"created_at", s["created_at"]},
                          {"updated_at", s["created_at"]},
                          {"row_count", 0}}));

  // Every field, in array form with the trailing default left out.
  const auto full = create({"Standard", 6, "", "lorv_standard", "/codes/std.xlsx"});
  // The array form gives name, column_count, description, source and source_file, with sort_index
  // left out. The empty description is stored as "", not turned into null.
  EXPECT_EQ(get(full)["source"], "lorv_standard");
  EXPECT_EQ(get(full)["description"], "");
  EXPECT_EQ(get(full)["source_file"], "/codes/std.xlsx");
  // A whitespace-only name is stored as the empty name, not refused.
  EXPECT_EQ(get(create(new_set(" \u2028 ")))["name"], "");  // only white space: the empty name
}

TEST_F(CodeSets, DatabaseRefusalsAreSqlitesOwnTextAndStoreNothing) {
  const auto teams = create(new_set("  Teams "));
  // The expected texts come from running SQL on the same table, so the command's errors are
  // compared with SQLite's own wording.
  const auto check_count = sqlite_error(
      "INSERT INTO roster_code_sets (name, column_count) "
      "VALUES ('x', 7)");
  const auto check_source = sqlite_error(
      "INSERT INTO roster_code_sets (name, source) "
      "VALUES ('x', 'other')");
  // Worked example: the stored "Teams" makes "teams" and "TEAMS\n" fail the UNIQUE constraint.
  // Names are therefore matched after trimming and without case.
  const std::string unique = "UNIQUE constraint failed: roster_code_sets.name";
  // Copies the input, then sets one key.
  auto with = [](ipc::Json in, const char* key, ipc::Json v) {
    in[key] = std::move(v);
    return in;
  };
  struct Case {
    ipc::Json input;
    std::string want;
  } cases[] = {
      {new_set("A", 7), check_count},
      {new_set("A", 1), check_count},
      {with(new_set("A"), "source", "other"), check_source},
      {new_set("teams"), unique},
      {new_set("TEAMS\n"), unique},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error("code_sets_create", {{"input", c.input}}), c.want) << c.input;
  }
  // Only "Teams" is counted, so none of the five refused creates left a row.
  EXPECT_EQ(count("SELECT count(*) FROM roster_code_sets"), 1);
  // "Teams 2" is accepted, because uniqueness applies to the whole name.
  create(new_set("Teams 2"));

  // An update that renames a set to another's name, in any case, changes nothing.
  const auto other = create(new_set("Positions"));
  // The record before the two failing updates, compared after them.
  const auto before = get(other);
  ipc::Json update = {{"id", other}, {"name", "tEAMS"}, {"column_count", 2}, {"sort_index", 0}};
  EXPECT_EQ(error("code_sets_update", {{"input", update}}), unique);
  update["name"] = "Positions";
  update["column_count"] = 9;
  // The second update keeps its own name but fails the same column-count check that creates fail.
  EXPECT_EQ(error("code_sets_update", {{"input", update}}), check_count);
  EXPECT_EQ(get(other), before);
  EXPECT_EQ(get(teams)["name"], "Teams");
}

// Each input fails argument decoding, and the message names the argument, the command and the
// record type. The array form needs at least 5 elements and at most 6: four is refused, seven is
// refused, and five was stored in the test above. source may be omitted, but null is refused.
TEST_F(CodeSets, ArgumentErrorsNameTheRecordAndStoreNothing) {
  const std::string create_pre = "invalid args `input` for command `code_sets_create`: ";
  const std::string update_pre = "invalid args `input` for command `code_sets_update`: ";
  struct Case {
    const char* command;
    ipc::Json input;
    std::string want;
  } cases[] = {
      {"code_sets_create", {{"name", "A"}}, create_pre + "missing field `column_count`"},
      {"code_sets_create", {{"column_count", 2}}, create_pre + "missing field `name`"},
      {"code_sets_create",
       {{"name", "A"}, {"column_count", 2}, {"source", nullptr}},
       create_pre + "invalid type: null, expected a string"},
      {"code_sets_create",
       {{"name", "A"}, {"column_count", 2.5}},
       create_pre + "invalid type: floating point `2.5`, expected i64"},
      {"code_sets_create", "A",
       create_pre + "invalid type: string \"A\", expected struct NewCodeSet"},
      {"code_sets_create",
       {"A", 2, nullptr, "local"},
       create_pre + "invalid length 4, expected struct NewCodeSet with 6 elements"},
      {"code_sets_create",
       {"A", 2, nullptr, "local", nullptr, 0, 1},
       create_pre + "invalid length 7, expected fewer elements in array"},
      {"code_sets_update",
       {{"id", 1}, {"name", "A"}, {"column_count", 2}},
       update_pre + "missing field `sort_index`"},
      {"code_sets_update",
       {{"name", "A"}, {"column_count", 2}, {"sort_index", 0}},
       update_pre + "missing field `id`"},
      {"code_sets_update", 5,
       update_pre + "invalid type: integer `5`, expected struct UpdateCodeSet"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.command, {{"input", c.input}}), c.want) << c.input;
  }
  // No set is stored after all the refused inputs.
  EXPECT_EQ(count("SELECT count(*) FROM roster_code_sets"), 0);
}

TEST_F(CodeSets, UpdateWritesFiveFieldsAndKeepsSourceAndRows) {
  const auto id = create({{"name", "Teams"},
                          {"column_count", 6},
                          {"description", "d"},
                          {"source", "import"},
                          {"source_file", "t.tsv"},
                          {"sort_index", 4}});
  // The row fills col_b through col_f, which uses all six columns of the set.
  ipc::Json wide = code_row("H1");
  for (const char* col : {"col_b", "col_c", "col_d", "col_e", "col_f"}) wide[col] = col;
  replace(id, ipc::Json::array({wide}));
  const auto stored_rows = rows(id);
  // After this call created_at is expected to equal kOldTime, and updated_at must move away from
  // it once the update runs.
  age("roster_code_sets", id);

  // The name in another case, a lower count, no description, a source that is ignored.
  EXPECT_EQ(ok("code_sets_update", {{"input",
                                     {{"id", id},
                                      {"name", " teams "},
                                      {"column_count", 2},
                                      {"source", "local"},
                                      {"sort_index", 1}}}}),
            nullptr);
  const auto s = get(id);
  // " teams " is trimmed and does not clash with the set's own stored name. The omitted
  // description and source_file become null, while source keeps "import" even though "local" was
  // sent.
  EXPECT_EQ(s["name"], "teams");
  EXPECT_EQ(s["column_count"], 2);
  EXPECT_EQ(s["description"], nullptr);
  EXPECT_EQ(s["source_file"], nullptr);
  EXPECT_EQ(s["source"], "import");
  EXPECT_EQ(s["sort_index"], 1);
  EXPECT_EQ(s["created_at"], kOldTime);
  EXPECT_NE(s["updated_at"], kOldTime);
  EXPECT_EQ(rows(id), stored_rows);  // col_c to col_f stay under a count of 2

  // An update of the missing id 999 answers null and leaves every set as listed.
  const auto all = ok("code_sets_list");
  EXPECT_EQ(ok("code_sets_update",
               {{"input", {{"id", 999}, {"name", "X"}, {"column_count", 2}, {"sort_index", 0}}}}),
            nullptr);
  EXPECT_EQ(ok("code_sets_list"), all);
}

TEST_F(CodeSets, ListsAreOrderedBySortIndexThenNameOrCodeWithoutCase) {
  create({{"name", "alpha"}, {"column_count", 2}, {"sort_index", 1}});
  create({{"name", "Zulu"}, {"column_count", 2}, {"sort_index", 0}});
  const auto bravo = create({{"name", "bravo"}, {"column_count", 2}, {"sort_index", 0}});
  // Sets are ordered by sort_index, then by name ignoring case: bravo(0), Zulu(0), alpha(1). A
  // case-sensitive order would put "Zulu" before "bravo".
  EXPECT_EQ(names(ok("code_sets_list")), (Names{"bravo", "Zulu", "alpha"}));

  // The rows are ordered by sort_index, then by code ignoring case: a(1), C(1), b(2).
  replace(bravo, {code_row("b", 2), code_row("C", 1), code_row("a", 1)});
  EXPECT_EQ(codes(rows(bravo)), (Names{"a", "C", "b"}));
  EXPECT_EQ(get(bravo)["row_count"], 3);
  // List entry 0 is bravo with its 3 rows, and entry 1 is Zulu with none.
  EXPECT_EQ(ok("code_sets_list")[0]["row_count"], 3);
  EXPECT_EQ(ok("code_sets_list")[1]["row_count"], 0);
}

TEST_F(CodeSets, ReplaceTrimsCodesDropsBlankOnesAndStoresValuesAsSent) {
  const auto id = create(new_set("Teams"));
  age("roster_code_sets", id);
  EXPECT_EQ(rows(id), ipc::Json::array());
  // A set that does not exist has an empty row list, not an error.
  EXPECT_EQ(rows(999), ipc::Json::array());

  // Only the code is trimmed. The empty col_b, the null col_c and the padded col_d are stored as
  // sent.
  ipc::Json first = code_row("H1", 7);
  first["col_b"] = "";
  first["col_c"] = nullptr;
  first["col_d"] = " Home ";
  // "  h1" is trimmed to "h1", which is stored next to "H1", so codes in a set are told apart by
  // case. The two blank codes are dropped, so four rows are sent and two stored.
  replace(id, {first, code_row("  h1", 8), code_row("   ", 9), code_row("\u00a0\u2003", 10)});
  const auto got = rows(id);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(keys(got[0]), (Names{"id", "set_id", "code", "col_b", "col_c", "col_d", "col_e",
                                 "col_f", "sort_index"}));
  EXPECT_EQ(got[0], (ipc::Json{{"id", got[0]["id"]},
                               {"set_id", id},
                               {"code", "H1"},
                               {"col_b", ""},
                               {"col_c", nullptr},
                               {"col_d", " Home "},
                               {"col_e", nullptr},
                               {"col_f", nullptr},
                               {"sort_index", 7}}));
  EXPECT_EQ(got[1]["code"], "h1");
  EXPECT_EQ(got[1]["sort_index"], 8);  // the element's own index, not its position
  // Replacing rows leaves the set's updated_at where it was.
  EXPECT_EQ(get(id)["updated_at"], kOldTime);

  // Equal after trimming: refused whole, the earlier rows stay with their ids.
  EXPECT_EQ(error("code_set_rows_replace",
                  {{"setId", id}, {"rows", {code_row("X"), code_row("H1"), code_row(" H1 ")}}}),
            "UNIQUE constraint failed: roster_code_set_rows.set_id, roster_code_set_rows.code");
  EXPECT_EQ(rows(id), got);

  // The row-list errors that follow are decoding errors. The array form of a row needs 7 elements,
  // and none of these calls changes the stored rows.
  const std::string pre = "invalid args `rows` for command `code_set_rows_replace`: ";
  auto no_sort = code_row("X");
  no_sort.erase("sort_index");
  EXPECT_EQ(error("code_set_rows_replace", {{"setId", id}, {"rows", {code_row("Y"), no_sort}}}),
            pre + "missing field `sort_index`");
  EXPECT_EQ(error("code_set_rows_replace", {{"setId", id}, {"rows", ipc::Json::array({nullptr})}}),
            pre + "invalid type: null, expected struct NewCodeSetRow");
  EXPECT_EQ(error("code_set_rows_replace",
                  {{"setId", id}, {"rows", ipc::Json::array({{"X", "b", nullptr, nullptr}})}}),
            pre + "invalid length 4, expected struct NewCodeSetRow with 7 elements");
  EXPECT_EQ(rows(id), got);

  // Only blank codes: the set is emptied.
  EXPECT_EQ(replace(id, ipc::Json::array({code_row(" ")})), nullptr);
  EXPECT_EQ(rows(id), ipc::Json::array());
  EXPECT_EQ(get(id)["updated_at"], kOldTime);
}

TEST_F(CodeSets, DeleteTakesTheSetsRowsAndSubscriptionsAndNoOneElses) {
  const auto gone = create(new_set("Gone"));
  const auto kept = create(new_set("Kept"));
  const auto roster = create_roster(new_roster("Game"));
  const auto tmpl = create_template(new_template("Hockey"));
  // Both sets get the same two rows and an assignment to the same roster and template, so the
  // delete has to tell them apart by set id.
  for (auto set : {gone, kept}) {
    const auto s = std::to_string(set);
    replace(set, {code_row("a"), code_row("b", 1)});
    exec("INSERT INTO roster_code_set_assignments (roster_id, set_id) VALUES (" +
         std::to_string(roster) + ", " + s +
         ");"
         "INSERT INTO template_code_set_assignments (template_id, set_id) VALUES (" +
         std::to_string(tmpl) + ", " + s + ");");
  }
  EXPECT_EQ(ok("code_sets_delete", {{"id", gone}}), nullptr);
  EXPECT_EQ(get(gone), nullptr);
  // In each table the deleted set has no rows left, while the kept set still has some.
  for (const char* table :
       {"roster_code_set_rows", "roster_code_set_assignments", "template_code_set_assignments"}) {
    const std::string from = std::string("SELECT count(*) FROM ") + table + " WHERE set_id = ";
    EXPECT_EQ(count(from + std::to_string(gone)), 0) << table;
    EXPECT_GT(count(from + std::to_string(kept)), 0) << table;
  }
  EXPECT_EQ(codes(rows(kept)), (Names{"a", "b"}));
  // Deleting an id that is already gone answers null, not an error.
  EXPECT_EQ(ok("code_sets_delete", {{"id", gone}}), nullptr);
  // The roster and the template survive the delete; only their links to the deleted set go.
  EXPECT_NE(get_roster(roster), nullptr);
  EXPECT_NE(get_template(tmpl), nullptr);
}

}  // namespace
}  // namespace tessary::testing
