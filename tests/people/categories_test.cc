// Categories, subcategories and the subject lists that follow them, through the
// dispatcher on the real migrated database.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "people/people_fixture.h"

namespace tessary::testing {
namespace {

using Strings = std::vector<std::string>;

// SQLite's text for the unique pair of organization and name.
constexpr const char* kCategoryUnique =
    "UNIQUE constraint failed: categories.organization_id, categories.name";
// This message names an index rather than columns, and it is raised when subjects would end up
// with the same Person ID in the same place.
constexpr const char* kPersonIdUnique =
    "UNIQUE constraint failed: index 'idx_subjects_unique_ext_id'";

class Categories : public PeopleTest {
 protected:
  // Goes through the command and returns the whole row, whereas the fixture's category() gives
  // back an id that can be passed straight into other calls.
  ipc::Json create_category(std::int64_t org_id, const std::string& name) {
    return ok("categories_create", {{"payload", {{"organization_id", org_id}, {"name", name}}}});
  }
  ipc::Json create_subcategory(std::int64_t category_id, const std::string& name) {
    return ok("subcategories_create",
              {{"payload", {{"category_id", category_id}, {"name", name}}}});
  }
  // Takes its argument by value and returns it sorted, for comparisons where the order between
  // rows is not defined.
  static Strings sorted(Strings v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(Categories, NamesAreUniqueByteForBytePerOrganizationOrCategory) {
  const auto north = org("North");
  const auto south = org("South");
  const auto varsity = create_category(north, "Varsity")["id"].get<std::int64_t>();
  // A name that differs only in case is accepted in the same organization, and the same name is
  // accepted in another one.
  create_category(north, "varsity");
  create_category(south, "Varsity");
  EXPECT_EQ(
      error("categories_create", {{"payload", {{"organization_id", north}, {"name", "Varsity"}}}}),
      kCategoryUnique);
  // Three rows: the refused duplicate inserted nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 3);

  const auto jv = category(north, "JV");
  create_subcategory(varsity, "Boys");
  // Two subcategories may share a name when they belong to different categories; the next one
  // repeats a name within jv and is refused.
  create_subcategory(jv, "Boys");
  EXPECT_EQ(error("subcategories_create", {{"payload", {{"category_id", jv}, {"name", "Boys"}}}}),
            "UNIQUE constraint failed: subcategories.category_id, subcategories.name");
  // An unknown organization is refused by the foreign key.
  EXPECT_EQ(error("categories_create", {{"payload", {{"organization_id", 999}, {"name", "X"}}}}),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM subcategories"), 2);
}

TEST_F(Categories, CreateWithOnlyRequiredFieldsAndListInNameOrder) {
  const auto o = org("North");
  const auto c = create_category(o, "beta");
  // The key order of the answer is checked too, not only the set of keys.
  EXPECT_EQ(keys_of(c), (Strings{"id", "organization_id", "name", "description", "sort_order",
                                 "created_at", "updated_at"}));
  EXPECT_EQ(c["description"], nullptr);
  EXPECT_EQ(c["sort_order"], 0);
  // Only the required fields are given, so description is null, sort_order is 0 and both
  // timestamps start equal.
  EXPECT_EQ(c["created_at"], c["updated_at"]);
  const auto s = create_subcategory(c["id"].get<std::int64_t>(), "Boys");
  EXPECT_EQ(keys_of(s), (Strings{"id", "category_id", "name", "display_name", "description",
                                 "sort_order", "created_at", "updated_at"}));
  EXPECT_EQ(s["display_name"], nullptr);
  EXPECT_EQ(s["description"], nullptr);
  EXPECT_EQ(s["sort_order"], 0);
  EXPECT_EQ(s["created_at"], s["updated_at"]);

  create_category(o, "Alpha");
  create_category(o, "alpha2");
  const auto list = ok("categories_list", {{"organizationId", o}});
  // The list is in name order, here Alpha, alpha2, beta.
  EXPECT_EQ(field_of(list, "name"), (Strings{"Alpha", "alpha2", "beta"}));
  // List rows carry subject_count in place of description's neighbours created_at and updated_at.
  EXPECT_EQ(keys_of(list[0]), (Strings{"id", "organization_id", "name", "description", "sort_order",
                                       "subject_count"}));
  const auto subs = ok("subcategories_list", {{"categoryId", c["id"]}});
  EXPECT_EQ(keys_of(subs[0]),
            (Strings{"id", "category_id", "name", "display_name", "sort_order", "subject_count"}));

  // An unknown organization or category gives an empty array, not an error.
  for (const char* command : {"categories_list", "subcategories_list_by_org"}) {
    EXPECT_EQ(ok(command, {{"organizationId", 999}}), ipc::Json::array()) << command;
  }
  EXPECT_EQ(ok("subcategories_list", {{"categoryId", 999}}), ipc::Json::array());
}

TEST_F(Categories, UpdatesReplaceOptionalTextsAndMissingRowsFail) {
  const auto o = org("North");
  const auto c = category(o, "Varsity");
  const auto s = subcategory(c, "Boys");
  // Old timestamps are forced in, so the update can be seen to keep created_at and move
  // updated_at.
  exec(
      "UPDATE categories SET description = 'd', created_at = '2020-01-01 00:00:00', "
      "updated_at = '2020-01-01 00:00:00'");
  exec("UPDATE subcategories SET description = 'd', display_name = 'The Boys'");

  // The update gives no description, and the stored 'd' becomes null.
  auto r = ok("categories_update", {{"payload", {{"id", c}, {"name", "Varsity A"}}}});
  EXPECT_EQ(r["name"], "Varsity A");
  EXPECT_EQ(r["description"], nullptr);
  EXPECT_EQ(r["organization_id"], o);
  EXPECT_EQ(r["created_at"], "2020-01-01 00:00:00");
  EXPECT_NE(r["updated_at"], "2020-01-01 00:00:00");
  // Here display_name is left out and cleared, while the description given replaces the old one.
  r = ok("subcategories_update",
         {{"payload", {{"id", s}, {"name", "Boys"}, {"description", "kept"}}}});
  EXPECT_EQ(r["display_name"], nullptr);
  EXPECT_EQ(r["description"], "kept");
  EXPECT_EQ(r["category_id"], c);

  struct Case {
    const char* command;
    const char* error;
  };
  for (const auto& t : {Case{"categories_update", "category 42 not found after update"},
                        Case{"subcategories_update", "subcategory 42 not found after update"}}) {
    // An unknown id fails with a message naming the id.
    EXPECT_EQ(error(t.command, {{"payload", {{"id", 42}, {"name", "X"}}}}), t.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM subcategories"), 1);
  // The failed updates neither inserted rows nor changed the names.
  EXPECT_EQ(texts("SELECT name FROM categories UNION ALL SELECT name FROM subcategories"),
            (Strings{"Varsity A", "Boys"}));
}

TEST_F(Categories, ArgumentErrorsNameTheInputRecord) {
  struct Case {
    const char* command;
    std::string args;
    std::string error;
  };
  // Each case fails while the arguments are parsed: the message names the key, the command and the
  // expected record or type.
  const std::vector<Case> table = {
      {"categories_create", R"({"payload":"Varsity"})",
       "invalid args `payload` for command `categories_create`: invalid type: string "
       "\"Varsity\", expected struct NewCategory"},
      {"categories_update", R"({"payload":7})",
       "invalid args `payload` for command `categories_update`: invalid type: integer `7`, "
       "expected struct UpdateCategory"},
      {"subcategories_create", R"({"payload":true})",
       "invalid args `payload` for command `subcategories_create`: invalid type: boolean "
       "`true`, expected struct NewSubcategory"},
      {"subcategories_update", R"({"payload":null})",
       "invalid args `payload` for command `subcategories_update`: invalid type: null, expected "
       "struct UpdateSubcategory"},
      {"categories_create", R"({"payload":{"organization_id":1}})",
       "invalid args `payload` for command `categories_create`: missing field `name`"},
      {"subcategories_create", R"({"payload":{"category_id":1,"name":"a","name":"b"}})",
       "invalid args `payload` for command `subcategories_create`: duplicate field `name`"},
      {"categories_list", "{}",
       "invalid args `organizationId` for command `categories_list`: command categories_list "
       "missing required key organizationId"},
      {"subjects_external_ids_with_prefix", R"({"organizationId":1,"prefix":5})",
       "invalid args `prefix` for command `subjects_external_ids_with_prefix`: invalid type: "
       "integer `5`, expected a string"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(error(c.command, parsed(c.args)), c.error);
  }
  // None of the failed calls created a category.
  EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 0);
}

TEST_F(Categories, DeletingACategoryDetachesItsSubjects) {
  const auto o = org("North");
  const auto c = category(o, "Varsity");
  const auto boys = subcategory(c, "Boys");
  const auto girls = subcategory(c, "Girls");
  for (int i = 0; i < 5; ++i) {
    // i % 2 sends subjects 1 and 3 to Boys and subjects 0, 2 and 4 to Girls, so all five are under
    // Varsity.
    subject(o, "P" + std::to_string(i), "Kid " + std::to_string(i), c, i % 2 ? boys : girls);
  }
  const auto other = category(o, "JV");
  subject(o, "Q1", "Other kid", other);
  // Before the delete every subject has a category.
  EXPECT_EQ(ok("subjects_count_uncategorized", {{"organizationId", o}}), 0);

  EXPECT_EQ(ok("categories_delete", {{"id", c}}), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM subcategories"), 0);
  // Deleting Varsity removes its subcategories but no subject; only its five subjects lose both
  // columns, and the JV subject keeps its own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects WHERE category_id IS NULL AND subcategory_id "
                  "IS NULL"),
            5);
  EXPECT_EQ(ok("subjects_count_uncategorized", {{"organizationId", o}}), 5);
  EXPECT_EQ(ok("subjects_list_uncategorized", {{"organizationId", o}}).size(), 5u);
  // Deleting an unknown id answers null, not an error.
  EXPECT_EQ(ok("categories_delete", {{"id", 999}}), nullptr);
  EXPECT_EQ(ok("subcategories_delete", {{"id", 999}}), nullptr);
}

// Detaching the subjects would leave one Person ID twice in the same place: the index
// refuses the delete and every row stays.
TEST_F(Categories, DeleteRefusedByThePersonIdIndexChangesNothing) {
  const auto o = org("North");
  const auto c = category(o, "Varsity");
  const auto boys = subcategory(c, "Boys");
  subject(o, "P1", "Ann");
  subject(o, "P1", "Ann", c, boys);
  // Three rows share Person ID P1: one with no placement, one in Varsity with Boys, and one in
  // Varsity alone.
  subject(o, "P1", "Ann", c);
  // A snapshot of every subject's id, category and subcategory, to show below that the refused
  // deletes changed nothing.
  const auto before = texts(
      "SELECT group_concat(id || ':' || ifnull(category_id, '-') || ':' || "
      "ifnull(subcategory_id, '-'), ' ') FROM subjects");
  EXPECT_EQ(error("categories_delete", {{"id", c}}), kPersonIdUnique);
  // Detaching Boys would turn the (Varsity, Boys) row into (Varsity, none), the same as the third
  // row, so this delete is refused too.
  EXPECT_EQ(error("subcategories_delete", {{"id", boys}}), kPersonIdUnique);
  EXPECT_EQ(texts("SELECT group_concat(id || ':' || ifnull(category_id, '-') || ':' || "
                  "ifnull(subcategory_id, '-'), ' ') FROM subjects"),
            before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM subcategories"), 1);
}

TEST_F(Categories, CountsFollowEachColumnOnItsOwn) {
  const auto o = org("North");
  const auto varsity = category(o, "Varsity");
  const auto jv = category(o, "JV");
  const auto vboys = subcategory(varsity, "Boys");
  const auto jboys = subcategory(jv, "Boys");
  subcategory(jv, "Girls");
  // Filed under JV, but in a subcategory of Varsity: counted by both.
  const auto odd = subject(o, "P1", "Ann", jv, vboys);
  subject(o, "P2", "Bob", varsity, vboys);

  const auto cats = ok("categories_list", {{"organizationId", o}});
  EXPECT_EQ(field_of(cats, "name"), (Strings{"JV", "Varsity"}));
  // Category counts go by category_id alone, so JV and Varsity each count one subject.
  EXPECT_EQ(field_of(cats, "subject_count"), (Strings{"1", "1"}));
  const auto vsubs = ok("subcategories_list", {{"categoryId", varsity}});
  // Varsity's Boys counts both Ann and Bob, because subcategory counts go by subcategory_id alone.
  EXPECT_EQ(field_of(vsubs, "subject_count"), Strings{"2"});

  // Both "Boys" rows, next to each other, in no defined order between them.
  const auto all = ok("subcategories_list_by_org", {{"organizationId", o}});
  // Sorted by name; the two Boys rows may come in either order, so their ids and category ids are
  // compared as sorted pairs.
  EXPECT_EQ(field_of(all, "name"), (Strings{"Boys", "Boys", "Girls"}));
  EXPECT_EQ(sorted({field_of(all, "id")[0], field_of(all, "id")[1]}),
            sorted({std::to_string(vboys), std::to_string(jboys)}));
  EXPECT_EQ(sorted({field_of(all, "category_id")[0], field_of(all, "category_id")[1]}),
            sorted({std::to_string(varsity), std::to_string(jv)}));

  // Listing JV by category returns Ann even though her subcategory belongs to Varsity.
  EXPECT_EQ(field_of(ok("subjects_list_by_category", {{"categoryId", jv}}), "id"),
            Strings{std::to_string(odd)});
  EXPECT_EQ(
      field_of(ok("subjects_list_by_subcategory", {{"subcategoryId", vboys}}), "display_name"),
      (Strings{"Ann", "Bob"}));
}

// The base fixture's helpers are enough for these lists, so nothing is added.
class SubjectLists : public PeopleTest {};

TEST_F(SubjectLists, PersonIdPrefixFollowsLikeInByteOrder) {
  const auto o = org("North");
  const auto other = org("South");
  const auto c = category(o, "Varsity");
  // The ids mix case, LIKE wildcard characters and ids containing P1 not at the start, to test how
  // the prefix is matched.
  for (const char* id : {"P9", "p1a", "P10", "XP1", "P1", "AB7", "A7", "a_b", "P%2"}) {
    subject(o, id, std::string("Kid ") + id);
  }
  subject(o, "P1", "Same person on a team", c);
  // A subject of the South organization that would match P1 if organizations were not kept apart.
  subject(other, "P11", "Elsewhere");

  struct Case {
    const char* prefix;
    Strings ids;
  };
  // Matching works like LIKE: p1 and P1 give the same result, _ and % act as wildcards, so A_
  // matches A7, AB7 and a_b, and the results come in byte order, upper case first.
  const std::vector<Case> cases = {
      {"P1", {"P1", "P1", "P10", "p1a"}},
      {"p1", {"P1", "P1", "P10", "p1a"}},
      {"", {"A7", "AB7", "P%2", "P1", "P1", "P10", "P9", "XP1", "a_b", "p1a"}},
      {"A_", {"A7", "AB7", "a_b"}},
      {"P%", {"P%2", "P1", "P1", "P10", "P9", "p1a"}},
      {"P9", {"P9"}},
      {"Q", {}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.prefix);
    EXPECT_EQ(
        ok("subjects_external_ids_with_prefix", {{"organizationId", o}, {"prefix", t.prefix}}),
        ipc::Json(t.ids));
  }
  // An unknown organization answers an empty list.
  EXPECT_EQ(ok("subjects_external_ids_with_prefix", {{"organizationId", 999}, {"prefix", ""}}),
            ipc::Json::array());
}

TEST_F(SubjectLists, UncategorizedMeansNoCategoryWhateverTheSubcategory) {
  const auto o = org("North");
  const auto c = category(o, "Varsity");
  const auto boys = subcategory(c, "Boys");
  // A subcategory but no category: this subject still counts as uncategorized.
  const auto loose = subject(o, "P1", "bea", std::nullopt, boys);
  const auto plain = subject(o, "P2", "Abe");
  subject(o, "P3", "Cy", c, boys);

  EXPECT_EQ(field_of(ok("subjects_list_uncategorized", {{"organizationId", o}}), "id"),
            (Strings{std::to_string(plain), std::to_string(loose)}));
  EXPECT_EQ(ok("subjects_count_uncategorized", {{"organizationId", o}}), 2);
  EXPECT_EQ(field_of(ok("subjects_list_by_subcategory", {{"subcategoryId", boys}}), "display_name"),
            (Strings{"bea", "Cy"}));
  const auto listed = ok("subjects_list_by_category", {{"categoryId", c}});
  ASSERT_EQ(listed.size(), 1u);
  // A row from the category list matches the row subjects_get returns, so both have the same
  // shape.
  EXPECT_EQ(listed[0], ok("subjects_get", {{"id", listed[0]["id"]}}));

  struct Case {
    const char* command;
    const char* key;
    ipc::Json expected;
  };
  for (const auto& t : {Case{"subjects_list_by_category", "categoryId", ipc::Json::array()},
                        Case{"subjects_list_by_subcategory", "subcategoryId", ipc::Json::array()},
                        Case{"subjects_list_uncategorized", "organizationId", ipc::Json::array()},
                        Case{"subjects_count_uncategorized", "organizationId", 0}}) {
    // Unknown ids give an empty list or a zero count, never an error.
    EXPECT_EQ(ok(t.command, {{t.key, 999}}), t.expected) << t.command;
  }
}

}  // namespace
}  // namespace tessary::testing
