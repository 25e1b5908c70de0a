// Code-set subscriptions of rosters and templates through the dispatcher on a real migrated
// database: the list order, the all-or-nothing replace, the two lists kept apart, and what
// deleting a set, template or roster takes with it.
#include <cstdint>
#include <string>
#include <vector>

#include "rosters/roster_fixture.h"

namespace tessary::testing {
namespace {

using Ids = std::vector<std::int64_t>;

// One of the two kinds of list, with the commands that read and replace it.
struct ListKind {
  // The names of the command that returns a parent's list of set ids, the command that swaps the
  // whole list, the argument key naming the parent, and the table the tests query directly to
  // check stored positions and row counts.
  const char* read;
  const char* replace;
  const char* key;
  const char* table;
};
// Roster lists are keyed by rosterId and template lists by templateId, so one loop body can
// exercise both kinds through these two constants.
constexpr ListKind kRosterList{"roster_code_set_assignments_for_roster",
                               "roster_code_set_assignments_replace_for_roster", "rosterId",
                               "roster_code_set_assignments"};
constexpr ListKind kTemplateList{"code_set_assignments_for_template",
                                 "code_set_assignments_replace_for_template", "templateId",
                                 "template_code_set_assignments"};

// Each test starts with code sets 2, 3, 4, 5 and 9, templates 3 and 7 and one roster; ids such as
// 404 and 999 are never inserted, so they name nothing.
class Subscriptions : public RosterFixture {
 protected:
  void SetUp() override {
    // Fixed ids let every case below name sets and templates by number instead of carrying created
    // ids around.
    exec(
        "INSERT INTO roster_code_sets (id, name) VALUES (2, 'Two'), (3, 'Three'), (4, 'Four'), "
        "(5, 'Five'), (9, 'Nine');"
        "INSERT INTO roster_templates (id, name) VALUES (3, 'T3'), (7, 'T7');");
    // The roster's id comes from the create reply, so it is never assumed.
    roster_ = create_roster(new_roster("Game"));
  }

  // Goes through ok, which fails the test on a refused read, and converts the reply value into a
  // vector of ids.
  Ids read(const ListKind& k, std::int64_t parent) {
    return ok(k.read, {{k.key, parent}}).get<Ids>();
  }
  // Returns the whole reply rather than its value, so refusal cases can check both the ok flag and
  // the error text.
  CommandReply replace(const ListKind& k, std::int64_t parent, const ipc::Json& set_ids) {
    return call(k.replace, {{k.key, parent}, {"setIds", set_ids}});
  }
  // Lists the templates subscribed to one set; roster subscriptions to the same set are not part
  // of this answer.
  Ids templates_of(std::int64_t set) {
    return ok("code_set_assignments_for_set", {{"setId", set}}).get<Ids>();
  }
  // The parent each kind of list is tested on: the roster, or template 7.
  std::int64_t parent(const ListKind& k) { return &k == &kRosterList ? roster_ : 7; }

  // Set in SetUp; parent() compares against the constants' addresses, so it only works with
  // kRosterList and kTemplateList themselves.
  std::int64_t roster_ = 0;
};

// The stored order is the order sent: {5, 2, 9} reads back unsorted, and sort_index runs 0, 1, 2,
// so the weighted sum is 0 + 2 + 18 = 20.
TEST_F(Subscriptions, ReplaceStoresTheListInItsOrderWithPositions) {
  for (const ListKind* k : {&kRosterList, &kTemplateList}) {
    SCOPED_TRACE(k->replace);
    const auto p = parent(*k);
    EXPECT_EQ(read(*k, p), Ids{});
    // A successful replace replies with a null value.
    EXPECT_EQ(replace(*k, p, {5, 2, 9}).value, nullptr);
    EXPECT_EQ(read(*k, p), (Ids{5, 2, 9}));
    // Each id is stored with its position in the list.
    EXPECT_EQ(count(std::string("SELECT sum(sort_index * set_id) FROM ") + k->table),
              0 * 5 + 1 * 2 + 2 * 9);
    // A shorter list drops the id left out (2) and reorders the rest; nothing from the old list
    // survives.
    EXPECT_EQ(replace(*k, p, {9, 5}).value, nullptr);
    EXPECT_EQ(read(*k, p), (Ids{9, 5}));
    // An empty array is accepted and clears the list.
    EXPECT_TRUE(replace(*k, p, ipc::Json::array()).ok);
    EXPECT_EQ(read(*k, p), Ids{});
  }
}

// Each refused replace must leave the earlier {5, 2} readable, so the old rows are only removed
// when every new row can be written.
TEST_F(Subscriptions, RefusedReplaceKeepsTheListItHad) {
  for (const ListKind* k : {&kRosterList, &kTemplateList}) {
    SCOPED_TRACE(k->replace);
    const auto p = parent(*k);
    const std::string parent_col = k == &kRosterList ? "roster_id" : "template_id";
    // The expected unique-constraint message is taken from SQLite by inserting set 3 twice for the
    // same parent directly, so the test never hard-codes SQLite's wording.
    const auto unique = sqlite_error(std::string("INSERT INTO ") + k->table + " (" + parent_col +
                                     ", set_id) VALUES (" + std::to_string(p) + ", 3), (" +
                                     std::to_string(p) + ", 3)");
    const std::string fk = "FOREIGN KEY constraint failed";
    // {5, 2} is the baseline every refused case below must leave in place.
    ASSERT_TRUE(replace(*k, p, {5, 2}).ok);
    struct Case {
      std::int64_t parent;
      ipc::Json set_ids;
      std::string want;
    } cases[] = {
        {p, {3, 3}, unique},
        {p, {9, 3, 9}, unique},
        {p, {9, 404}, fk},  // no such code set
        {999, {5}, fk},     // no such roster or template
    };
    // {9, 3, 9} fails on the second 9 even though 3 is a valid set, and a missing parent (999)
    // surfaces as a foreign-key failure rather than an empty result.
    for (const auto& c : cases) {
      const auto r = replace(*k, c.parent, c.set_ids);
      EXPECT_FALSE(r.ok) << c.set_ids;
      EXPECT_EQ(r.value, c.want) << c.set_ids;
      EXPECT_EQ(read(*k, p), (Ids{5, 2})) << c.set_ids;
    }
    // Two rows in the whole table shows that no partial rows were left behind, for the tested
    // parent or for 999.
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + k->table), 2);
    // An empty list for a parent that does not exist deletes nothing and is no error.
    EXPECT_EQ(replace(*k, 999, ipc::Json::array()).value, nullptr);
    // Reading a parent that does not exist returns an empty list, not an error.
    EXPECT_EQ(read(*k, 999), Ids{});
    ASSERT_TRUE(replace(*k, p, ipc::Json::array()).ok);
  }
}

// Malformed arguments are refused before any write: strings, floats and booleans are never coerced
// to integers, a null inside setIds is refused, a scalar where a list is expected is refused, and
// a missing key is named in the message.
TEST_F(Subscriptions, ArgumentErrorsTouchNothing) {
  ASSERT_TRUE(replace(kTemplateList, 7, {5}).ok);
  struct Case {
    const char* command;
    ipc::Json args;
    std::string want;
  } cases[] = {
      {"code_set_assignments_replace_for_template",
       {{"templateId", "7"}, {"setIds", ipc::Json::array()}},
       "invalid args `templateId` for command `code_set_assignments_replace_for_template`: "
       "invalid type: string \"7\", expected i64"},
      {"code_set_assignments_replace_for_template",
       {{"templateId", 7.5}, {"setIds", ipc::Json::array()}},
       "invalid args `templateId` for command `code_set_assignments_replace_for_template`: "
       "invalid type: floating point `7.5`, expected i64"},
      {"code_set_assignments_for_template",
       {{"templateId", true}},
       "invalid args `templateId` for command `code_set_assignments_for_template`: "
       "invalid type: boolean `true`, expected i64"},
      {"code_set_assignments_replace_for_template",
       {{"templateId", 7}, {"setIds", {9, nullptr}}},
       "invalid args `setIds` for command `code_set_assignments_replace_for_template`: "
       "invalid type: null, expected i64"},
      {"code_set_assignments_replace_for_template",
       {{"templateId", 7}, {"setIds", {9, 2.5}}},
       "invalid args `setIds` for command `code_set_assignments_replace_for_template`: "
       "invalid type: floating point `2.5`, expected i64"},
      {"code_set_assignments_replace_for_template",
       {{"templateId", 7}, {"setIds", 9}},
       "invalid args `setIds` for command `code_set_assignments_replace_for_template`: "
       "invalid type: integer `9`, expected a sequence"},
      {"roster_code_set_assignments_replace_for_roster",
       {{"setIds", ipc::Json::array()}},
       "invalid args `rosterId` for command `roster_code_set_assignments_replace_for_roster`: "
       "command roster_code_set_assignments_replace_for_roster missing required key rosterId"},
      {"code_set_assignments_for_set", ipc::Json::object(),
       "invalid args `setId` for command `code_set_assignments_for_set`: "
       "command code_set_assignments_for_set missing required key setId"},
  };
  // error returns the reply's error text, compared whole, including the argument name and the
  // command name.
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.want) << c.args;
  // Template 7 still holds {5}, so none of the malformed calls reached the replace.
  EXPECT_EQ(read(kTemplateList, 7), Ids{5});
}

// The roster is created from template 7, yet replacing either list never shows up in the other.
TEST_F(Subscriptions, RosterAndTemplateListsAreKeptApart) {
  auto in = new_roster("From template");
  in["template_id"] = 7;
  const auto from_template = create_roster(in);
  // The roster and every template are backdated first, so any write that updated their timestamps
  // would be visible below.
  age("rosters", from_template);
  exec("UPDATE roster_templates SET updated_at = '" + std::string(kOldTime) + "'");
  const auto roster_before = get_roster(from_template);

  ASSERT_TRUE(replace(kTemplateList, 7, {4, 5}).ok);
  ASSERT_TRUE(replace(kRosterList, from_template, {9}).ok);
  ASSERT_TRUE(replace(kTemplateList, 7, {5, 4}).ok);
  EXPECT_EQ(read(kRosterList, from_template), Ids{9});
  ASSERT_TRUE(replace(kRosterList, from_template, {2, 3}).ok);
  EXPECT_EQ(read(kTemplateList, 7), (Ids{5, 4}));

  // Neither replace writes the roster or the template record.
  EXPECT_EQ(get_roster(from_template), roster_before);
  // No template row carries an updated_at other than kOldTime, so neither replace touched the
  // template record.
  EXPECT_EQ(count("SELECT count(*) FROM roster_templates WHERE updated_at <> '" +
                  std::string(kOldTime) + "'"),
            0);
  // A roster with no list of its own is not given its template's.
  EXPECT_EQ(read(kRosterList, roster_), Ids{});
}

// Template 7 subscribes to {2, 4}, template 3 to {4}, the first roster to {5, 2, 9} and a second
// roster to {4}.
TEST_F(Subscriptions, TemplatesOfASetAndWhatDeletesTakeAlong) {
  ASSERT_TRUE(replace(kTemplateList, 7, {2, 4}).ok);
  ASSERT_TRUE(replace(kTemplateList, 3, {4}).ok);
  ASSERT_TRUE(replace(kRosterList, roster_, {5, 2, 9}).ok);
  const auto other = create_roster(new_roster("Other"));
  ASSERT_TRUE(replace(kRosterList, other, {4}).ok);

  // Template 3 comes before 7 even though 7's list was written first, and the second roster's
  // subscription to 4 is not reported.
  EXPECT_EQ(templates_of(4), (Ids{3, 7}));  // by id, rosters left out
  EXPECT_EQ(templates_of(9), Ids{});
  // Unknown ids give empty lists, never errors, for all three reads.
  EXPECT_EQ(templates_of(404), Ids{});
  EXPECT_EQ(read(kRosterList, 404), Ids{});
  EXPECT_EQ(read(kTemplateList, 404), Ids{});

  // Deleting code set 2 removes it from both a roster list and a template list, and the ids that
  // remain keep their relative order.
  EXPECT_EQ(ok("code_sets_delete", {{"id", 2}}), nullptr);
  EXPECT_EQ(read(kRosterList, roster_), (Ids{5, 9}));  // the gap in positions is harmless
  EXPECT_EQ(read(kTemplateList, 7), Ids{4});

  // Deleting template 7 takes its subscriptions with it, leaving only template 3 under set 4.
  EXPECT_EQ(ok("roster_templates_delete", {{"id", 7}}), nullptr);
  EXPECT_EQ(templates_of(4), Ids{3});

  // The first roster held 5 and 9 after the set delete; both go with it, and the one remaining row
  // is the second roster's 4.
  EXPECT_EQ(ok("rosters_delete", {{"id", roster_}}), nullptr);
  EXPECT_EQ(count("SELECT count(*) FROM roster_code_set_assignments"), 1);
  EXPECT_EQ(read(kRosterList, other), Ids{4});
}

}  // namespace
}  // namespace tessary::testing
