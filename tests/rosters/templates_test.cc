// The roster-template commands through the dispatcher on a real migrated database: the
// record, the strict input decoding with its trimmed name, the table's CHECK refusals and
// what a delete does to the rosters, folder defaults and subscriptions around a template.
#include "ipc/payload.h"
#include "rosters/roster_fixture.h"

namespace tessary::testing {
namespace {

using Templates = RosterFixture;
using Names = std::vector<std::string>;

// Takes the object by value and returns the changed copy, so calls can be chained to build
// variants without altering the caller's base record.
ipc::Json with(ipc::Json in, const std::string& key, ipc::Json v) {
  in[key] = std::move(v);
  return in;
}

ipc::Json without(ipc::Json in, const std::string& key) {
  in.erase(key);
  return in;
}

// Builds the positional array form of a record from its values in items() order;
// ArgumentErrorsStoreNothing relies on that order matching the declared field order, which create
// accepts.
ipc::Json as_array(const ipc::Json& record) {
  ipc::Json out = ipc::Json::array();
  for (const auto& [k, v] : record.items()) out.push_back(v);
  return out;
}

// columns_config_json is set to "abc", which is not valid JSON, to show it is stored and returned
// as plain text.
TEST_F(Templates, RecordHasSixteenKeysInOrderAndCarriesJsonAsText) {
  const auto in = with(new_template("Hockey"), "columns_config_json", "abc");
  const auto id = create_template(in);
  const auto t = get_template(id);
  EXPECT_EQ(keys(t),
            (Names{"id", "name", "description", "league", "team_count", "column_count",
                   "columns_config_json", "shortcode_structure", "shortcode_codes_json",
                   "coach_code", "staff_code", "mlb_coach_position_based", "mlb_coach_number_based",
                   "default_teams_json", "created_at", "updated_at"}));
  EXPECT_EQ(t["id"], id);
  // Every field sent comes back unchanged, and both timestamps are equal on a fresh record.
  for (const auto& [key, value] : in.items()) EXPECT_EQ(t[key], value) << key;
  EXPECT_TRUE(t["default_teams_json"].is_string());
  EXPECT_EQ(t["created_at"], t["updated_at"]);
  // The list returns the same object get does.
  EXPECT_EQ(ok("roster_templates_list"), ipc::Json::array({t}));
}

// An absent field and an explicit null both store NULL, while an empty string stays distinct from
// NULL.
TEST_F(Templates, NoDescriptionOrLeagueIsStoredAsNull) {
  auto in = without(without(new_template("T"), "description"), "league");
  auto t = get_template(create_template(in));
  EXPECT_EQ(t["description"], nullptr);
  EXPECT_EQ(t["league"], nullptr);
  t = get_template(create_template(with(with(in, "description", nullptr), "league", nullptr)));
  EXPECT_EQ(t["description"], nullptr);
  // Two rows match because the absent and explicit-null creates both wrote NULL; the empty-string
  // create does not count.
  EXPECT_EQ(count("SELECT count(*) FROM roster_templates WHERE description IS NULL AND "
                  "league IS NULL"),
            2);
  // The empty string stays the empty string.
  t = get_template(create_template(with(with(in, "description", ""), "league", "")));
  EXPECT_EQ(t["description"], "");
  EXPECT_EQ(t["league"], "");
}

// Case is folded before comparing, so "Alpha" sorts next to "alpha2", and "_x" comes first because
// '_' sorts before 'a' once 'A' compares as 'a'.
TEST_F(Templates, ListIsOrderedByNameWithoutRegardToCase) {
  EXPECT_EQ(ok("roster_templates_list"), ipc::Json::array());
  for (const char* n : {"beta", "Alpha", "alpha2", "_x"}) create_template(new_template(n));
  EXPECT_EQ(names(ok("roster_templates_list")), (Names{"_x", "Alpha", "alpha2", "beta"}));
}

// Only the name is trimmed: the description "  keep  " and the coach code " hc " are stored
// exactly as sent, on create and on update alike.
TEST_F(Templates, NameLosesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string sent;
    std::string stored;
  } cases[] = {
      {"  Home ", "Home"},
      {"\u00a0Home\u3000", "Home"},  // no-break space, ideographic space
      {"\t\r\n Home\u2028\u0085", "Home"},
      {"Home  Team", "Home  Team"},
      {" Home\u00a0Team ", "Home\u00a0Team"},
      {"\u200bHome", "\u200bHome"},  // a zero-width space is no white space
      {"   ", ""},
      {"\u3000\t", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto id = create_template(with(new_template(c.sent), "description", "  keep  "));
    auto t = get_template(id);
    EXPECT_EQ(t["name"], c.stored) << c.sent;
    EXPECT_EQ(t["description"], "  keep  ");
    // Update trims the same way.
    ok("roster_templates_update",
       {{"input", with(with(new_template(c.sent), "id", id), "coach_code", " hc ")}});
    // After the update the name is trimmed as on create, while coach_code keeps its spaces.
    t = get_template(id);
    EXPECT_EQ(t["name"], c.stored) << c.sent;
    EXPECT_EQ(t["coach_code"], " hc ");
  }
}

// Decoding is strict: no field may be missing, even one whose column has a default; numbers are
// never read as booleans; floats and strings are never read as integers; and arrays must have
// exactly the field count.
TEST_F(Templates, ArgumentErrorsStoreNothing) {
  const std::string pre = "invalid args `input` for command `roster_templates_create`: ";
  const std::string upd = "invalid args `input` for command `roster_templates_update`: ";
  const ipc::Json base = new_template("T");
  // full_array has one value per field of the create input (13); long_array adds a 14th to trigger
  // the too-many-elements refusal.
  const ipc::Json full_array = as_array(base);
  ipc::Json long_array = full_array;
  long_array.push_back("extra");
  // Update's array form expects the id first, so full_array fails on its first element "T" being a
  // string.
  struct Case {
    const char* command;
    ipc::Json args;
    std::string want;
  } cases[] = {
      {"roster_templates_create", {{"input", ipc::Json::object()}}, pre + "missing field `name`"},
      // No field has a default, not even those the table has one for.
      {"roster_templates_create",
       {{"input", without(base, "coach_code")}},
       pre + "missing field `coach_code`"},
      {"roster_templates_create",
       {{"input", without(without(base, "default_teams_json"), "team_count")}},
       pre + "missing field `team_count`"},
      {"roster_templates_create",
       {{"input", with(base, "mlb_coach_position_based", 1)}},
       pre + "invalid type: integer `1`, expected a boolean"},
      {"roster_templates_create",
       {{"input", with(base, "default_teams_json", ipc::Json::array({"A", "B"}))}},
       pre + "invalid type: sequence, expected a string"},
      {"roster_templates_create",
       {{"input", with(base, "team_count", nullptr)}},
       pre + "invalid type: null, expected i64"},
      {"roster_templates_create",
       {{"input", with(base, "team_count", "2")}},
       pre + "invalid type: string \"2\", expected i64"},
      {"roster_templates_create",
       {{"input", with(base, "column_count", 2.0)}},
       pre + "invalid type: floating point `2.0`, expected i64"},
      {"roster_templates_create",
       {{"input", with(base, "team_count", true)}},
       pre + "invalid type: boolean `true`, expected i64"},
      {"roster_templates_create",
       {{"input", with(base, "name", nullptr)}},
       pre + "invalid type: null, expected a string"},
      {"roster_templates_create",
       {{"input", ipc::Json::array({"T", nullptr})}},
       pre + "invalid length 2, expected struct NewRosterTemplate with 13 elements"},
      {"roster_templates_create",
       {{"input", long_array}},
       pre + "invalid length 14, expected fewer elements in array"},
      {"roster_templates_create",
       {{"input", 5}},
       pre + "invalid type: integer `5`, expected struct NewRosterTemplate"},
      {"roster_templates_create", ipc::Json::object(),
       pre + "command roster_templates_create missing required key input"},
      {"roster_templates_update", {{"input", ipc::Json::object()}}, upd + "missing field `id`"},
      {"roster_templates_update", {{"input", base}}, upd + "missing field `id`"},
      {"roster_templates_update",
       {{"input", full_array}},
       upd + "invalid type: string \"T\", expected i64"},
      {"roster_templates_update",
       {{"input", ipc::Json::array({1, "T"})}},
       upd + "invalid length 2, expected struct UpdateRosterTemplate with 14 elements"},
      {"roster_templates_update",
       {{"input", "T"}},
       upd + "invalid type: string \"T\", expected struct UpdateRosterTemplate"},
      {"roster_templates_get",
       {{"id", 1.5}},
       "invalid args `id` for command `roster_templates_get`: invalid type: floating point "
       "`1.5`, expected i64"},
      {"roster_templates_delete", ipc::Json::object(),
       "invalid args `id` for command `roster_templates_delete`: command roster_templates_delete "
       "missing required key id"},
  };
  // Each refusal is checked by its full text, including the struct name and the expected element
  // count where relevant.
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.want) << c.args;

  // The input is parsed from text because a Json object cannot hold the same key twice, so the
  // duplicate name can only be built this way.
  auto dup = ipc::parse_payload(
      R"({"input": {"name": "A", "description": null, "league": null, "team_count": 2,
                    "column_count": 2, "columns_config_json": "{}", "shortcode_structure": "none",
                    "shortcode_codes_json": "[]", "coach_code": "hc", "staff_code": "ac",
                    "mlb_coach_position_based": true, "mlb_coach_number_based": false,
                    "default_teams_json": "[]", "name": "B"}})");
  EXPECT_EQ(error("roster_templates_create", dup), pre + "duplicate field `name`");
  // None of the refused calls stored a row.
  EXPECT_EQ(count("SELECT count(*) FROM roster_templates"), 0);

  // The array form in declaration order works, and an id sent to create is dropped.
  const auto id = create_template(full_array);
  EXPECT_EQ(get_template(id)["team_count"], 3);
  // An id field sent to create is ignored and a new id is assigned.
  const auto other = create_template(with(base, "id", id));
  EXPECT_NE(other, id);
}

// 0 and 5 fall outside team_count's range, 1 and 7 outside column_count's range, and
// shortcode_structure refuses an unknown word as well as a capitalised variant of an allowed one.
TEST_F(Templates, CheckRefusalsReturnSqlitesOwnTextAndChangeNothing) {
  const auto kept = create_template(new_template("Kept"));
  age("roster_templates", kept);
  const auto before = get_template(kept);
  struct Case {
    const char* key;
    ipc::Json value;
    const char* sql;  // the same refusal, straight from SQLite
  } cases[] = {
      {"team_count", 5, "INSERT INTO roster_templates (name, team_count) VALUES ('x', 5)"},
      {"team_count", 0, "INSERT INTO roster_templates (name, team_count) VALUES ('x', 0)"},
      {"column_count", 1, "INSERT INTO roster_templates (name, column_count) VALUES ('x', 1)"},
      {"column_count", 7, "INSERT INTO roster_templates (name, column_count) VALUES ('x', 7)"},
      {"shortcode_structure", "middle",
       "INSERT INTO roster_templates (name, shortcode_structure) VALUES ('x', 'middle')"},
      {"shortcode_structure", "Prefix",
       "INSERT INTO roster_templates (name, shortcode_structure) VALUES ('x', 'Prefix')"},
  };
  for (const auto& c : cases) {
    // The same bad value inserted directly gives SQLite's own CHECK message, which both commands
    // must return word for word.
    const std::string want = sqlite_error(c.sql);
    EXPECT_NE(want.find("CHECK constraint failed"), std::string::npos) << want;
    EXPECT_EQ(
        error("roster_templates_create", {{"input", with(new_template("New"), c.key, c.value)}}),
        want);
    // Update refuses with the same text, and the kept template is left as it was.
    EXPECT_EQ(error("roster_templates_update",
                    {{"input", with(with(new_template("New"), c.key, c.value), "id", kept)}}),
              want);
  }
  // The list still holds only the kept template, timestamps included, so no refused create or
  // update left a row or a change.
  EXPECT_EQ(ok("roster_templates_list"), ipc::Json::array({before}));

  // The bounds themselves pass.
  auto edge = with(with(new_template("Edge"), "team_count", 4), "column_count", 6);
  EXPECT_EQ(get_template(create_template(edge))["column_count"], 6);
  edge = with(with(edge, "team_count", 1), "column_count", 2);
  EXPECT_EQ(get_template(create_template(edge))["team_count"], 1);
}

TEST_F(Templates, UpdateRewritesEveryFieldAndKeepsCreatedAt) {
  const auto id = create_template(new_template("Old"));
  age("roster_templates", id);
  ipc::Json update = {{"id", id},
                      {"name", "New"},
                      {"team_count", 1},
                      {"column_count", 6},
                      {"columns_config_json", "{}"},
                      {"shortcode_structure", "none"},
                      {"shortcode_codes_json", "[]"},
                      {"coach_code", ""},
                      {"staff_code", "a"},
                      {"mlb_coach_position_based", true},
                      {"mlb_coach_number_based", false},
                      {"default_teams_json", "[\"X\"]"}};
  // An update replies with null on success.
  EXPECT_EQ(ok("roster_templates_update", {{"input", update}}), nullptr);
  auto t = get_template(id);
  for (const auto& [key, value] : update.items()) EXPECT_EQ(t[key], value) << key;
  // description and league are absent from the update, yet they are overwritten with NULL rather
  // than kept.
  EXPECT_EQ(t["description"], nullptr);  // absent: written as NULL
  EXPECT_EQ(t["league"], nullptr);
  // created_at survives the update while updated_at moves on.
  EXPECT_EQ(t["created_at"], kOldTime);
  EXPECT_NE(t["updated_at"], kOldTime);

  // An id that names no template: null, nothing changes.
  age("roster_templates", id);
  const auto before = get_template(id);
  // Update, get and delete of an id that names no template each reply null, with no error.
  EXPECT_EQ(ok("roster_templates_update", {{"input", with(update, "id", id + 1)}}), nullptr);
  EXPECT_EQ(ok("roster_templates_get", {{"id", id + 1}}), nullptr);
  EXPECT_EQ(ok("roster_templates_delete", {{"id", id + 1}}), nullptr);
  EXPECT_EQ(ok("roster_templates_list"), ipc::Json::array({before}));
}

// Two rosters use the template to be deleted and one uses the other template; each roster gets a
// row, a team setting and a set-1 subscription, and each template gets two folder defaults and
// subscriptions to sets 1 and 2.
TEST_F(Templates, DeleteDetachesRostersAndRemovesDefaultsAndSubscriptions) {
  const auto gone = create_template(new_template("Gone"));
  const auto kept = create_template(new_template("Kept"));
  auto roster_in = new_roster("Game");
  roster_in["template_id"] = gone;
  roster_in["coach_code"] = "own";
  const auto r1 = create_roster(roster_in);
  const auto r2 = create_roster(with(roster_in, "name", "Game 2"));
  roster_in["template_id"] = kept;
  const auto r3 = create_roster(with(roster_in, "name", "Other"));
  exec("INSERT INTO roster_code_sets (id, name) VALUES (1, 'Refs'), (2, 'Staff');");
  for (auto r : {r1, r2, r3}) {
    const auto s = std::to_string(r);
    exec("INSERT INTO roster_rows (roster_id, shortcode, full_name) VALUES (" + s +
         ", 'h1', 'A');"
         "INSERT INTO roster_team_settings (roster_id, team_name) VALUES (" +
         s +
         ", 'Lions');"
         "INSERT INTO roster_code_set_assignments (roster_id, set_id) VALUES (" +
         s + ", 1);");
  }
  for (auto t : {gone, kept}) {
    const auto s = std::to_string(t);
    exec("INSERT INTO folder_template_defaults (folder_path, template_id) VALUES ('/t/" + s +
         "', " + s + "), ('/t/" + s + "/sub', " + s +
         ");"
         "INSERT INTO template_code_set_assignments (template_id, set_id) VALUES (" +
         s + ", 1), (" + s + ", 2);");
  }
  // Snapshot of r1 taken before the delete, so everything except its template link can be compared
  // afterwards.
  const auto r1_before = get_roster(r1);

  EXPECT_EQ(ok("roster_templates_delete", {{"id", gone}}), nullptr);
  EXPECT_EQ(ok("roster_templates_get", {{"id", gone}}), nullptr);

  auto r1_after = get_roster(r1);
  EXPECT_EQ(r1_after["template_id"], nullptr);
  // Putting the old template id back makes the comparison cover every other field of r1.
  r1_after["template_id"] = gone;
  EXPECT_EQ(r1_after, r1_before);  // rows, settings and timestamps as they were
  EXPECT_EQ(get_roster(r2)["template_id"], nullptr);
  EXPECT_EQ(get_roster(r3)["template_id"], kept);
  // One row of each kind per roster remains, so detaching a roster from its template deleted none
  // of its own data.
  EXPECT_EQ(count("SELECT count(*) FROM roster_rows"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM roster_team_settings"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM roster_code_set_assignments"), 3);

  const std::string g = std::to_string(gone), k = std::to_string(kept);
  // Both folder defaults and both subscriptions of the deleted template are gone, while the kept
  // template's two of each remain.
  for (const char* table : {"folder_template_defaults", "template_code_set_assignments"}) {
    const std::string from = std::string("SELECT count(*) FROM ") + table + " WHERE template_id = ";
    EXPECT_EQ(count(from + g), 0) << table;
    EXPECT_EQ(count(from + k), 2) << table;
  }
  // Both code sets survive the template delete.
  EXPECT_EQ(count("SELECT count(*) FROM roster_code_sets"), 2);
}

}  // namespace
}  // namespace tessary::testing
