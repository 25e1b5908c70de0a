// The roster commands through the dispatcher on a real migrated database: the record, the
// input decoding, the database's own refusals, the source-kind marks and what a delete
// takes with it.
#include <future>

#include "ipc/payload.h"
#include "rosters/roster_fixture.h"

namespace tessary::testing {
namespace {

using Rosters = RosterFixture;
using Names = std::vector<std::string>;

// Every field, none at its default.
ipc::Json full_roster(const std::string& name) {
  // Every create field has a value off its default, and columns_config_json is not JSON, to show
  // the text is stored unread. The array-form test turns this object into positions in items()
  // order, so the keys stand in the create input's positional order.
  return {{"name", name},
          {"template_id", nullptr},
          {"league", "NHL"},
          {"teams_json", R"(["Oilers","Flames"])"},
          {"source_kind", "tsv"},
          {"source_file", "/rosters/game 1.tsv"},
          {"auto_update", true},
          {"column_count", 7},
          {"columns_config_json", "not json at all"},
          {"shortcode_structure", "middle"},
          {"shortcode_codes_json", R"(["o","f","",""])"},
          {"coach_code", "HC"},
          {"staff_code", ""},
          {"mlb_coach_position_based", false},
          {"mlb_coach_number_based", true}};
}

// keys() returns the record's keys in iteration order, so this checks the order of the reply's
// fields as well as their names.
TEST_F(Rosters, RecordHasTwentyKeysInOrderWithAbsentValuesAsNull) {
  const auto id = create_roster(new_roster("Game"));
  const auto r = get_roster(id);
  EXPECT_EQ(keys(r), (Names{"id",
                            "name",
                            "template_id",
                            "league",
                            "teams_json",
                            "source_kind",
                            "source_file",
                            "auto_update",
                            "last_fetched_at",
                            "column_count",
                            "columns_config_json",
                            "shortcode_structure",
                            "shortcode_codes_json",
                            "coach_code",
                            "staff_code",
                            "mlb_coach_position_based",
                            "mlb_coach_number_based",
                            "created_at",
                            "updated_at",
                            "row_count"}));
  // The four required fields alone: the rest takes the defaults, the nullable ones null.
  ipc::Json want = {{"id", id},
                    {"name", "Game"},
                    {"template_id", nullptr},
                    {"league", nullptr},
                    {"teams_json", "[]"},
                    {"source_kind", "blank"},
                    {"source_file", nullptr},
                    {"auto_update", false},
                    {"last_fetched_at", nullptr},
                    {"column_count", 2},
                    {"columns_config_json", "{}"},
                    {"shortcode_structure", "prefix"},
                    {"shortcode_codes_json", R"(["h","a","",""])"},
                    {"coach_code", "hc"},
                    {"staff_code", "ac"},
                    {"mlb_coach_position_based", true},
                    {"mlb_coach_number_based", false},
                    {"created_at", r["created_at"]},
                    {"updated_at", r["created_at"]},
                    {"row_count", 0}};
  // updated_at starts equal to created_at on a new roster.
  EXPECT_EQ(r, want);
  // The nullable columns hold SQL NULL, not an empty text or the word null.
  EXPECT_EQ(count("SELECT count(*) FROM rosters WHERE league IS NULL AND template_id IS NULL "
                  "AND source_file IS NULL AND last_fetched_at IS NULL"),
            1);
}

TEST_F(Rosters, EveryFieldIsStoredAsSentAndJsonTextIsNeverParsed) {
  const auto in = full_roster("  Game  ");
  auto r = get_roster(create_roster(in));
  // Compares each sent field by key; template_id is left out of the loop.
  for (const auto& [key, value] : in.items()) {
    if (key == "template_id") continue;
    EXPECT_EQ(r[key], value) << key;
  }
  EXPECT_EQ(r["name"], "  Game  ");  // roster names are not trimmed
  // teams_json comes back as a string holding the array text, not as a parsed array.
  EXPECT_TRUE(r["teams_json"].is_string());
}

TEST_F(Rosters, RowCountCountsOnlyTheRostersOwnRows) {
  const auto a = create_roster(new_roster("A"));
  const auto b = create_roster(new_roster("B"));
  // Rows are seeded with SQL: two for A and one for B.
  exec("INSERT INTO roster_rows (roster_id, shortcode, full_name) VALUES (" + std::to_string(a) +
       ", 'h1', 'x'), (" + std::to_string(a) + ", 'h2', 'y'), (" + std::to_string(b) +
       ", 'h1', 'z')");
  EXPECT_EQ(get_roster(a)["row_count"], 2);
  EXPECT_EQ(get_roster(b)["row_count"], 1);
  // The list sorts A before B, so its first record is A's, and its row_count matches what get
  // reports.
  auto list = ok("rosters_list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["row_count"], 2);
}

TEST_F(Rosters, ListIsOrderedByNameWithoutRegardToCase) {
  // An empty table lists as an empty array.
  EXPECT_EQ(ok("rosters_list"), ipc::Json::array());
  for (const char* n : {"Beta", "alpha", "Alpha", "_under", "Zulu", "apple"}) {
    create_roster(new_roster(n));
  }
  auto got = names(ok("rosters_list"));
  ASSERT_EQ(got.size(), 6u);
  // Folded to lower case, '_' sorts before the letters (a byte-wise order puts it after the
  // capitals and before the small letters). "alpha" and "Alpha" tie.
  EXPECT_EQ(got[0], "_under");
  // The two spellings of alpha tie, so either order is accepted.
  EXPECT_TRUE((Names{got[1], got[2]} == Names{"alpha", "Alpha"} ||
               Names{got[1], got[2]} == Names{"Alpha", "alpha"}))
      << got[1] << ", " << got[2];
  EXPECT_EQ(Names(got.begin() + 3, got.end()), (Names{"apple", "Beta", "Zulu"}));
}

// Each case gives the decoding error's text. Every such call is refused before anything is stored,
// as the final count shows.
TEST_F(Rosters, ArgumentErrorsStoreNothing) {
  const std::string pre = "invalid args `input` for command `rosters_create`: ";
  // Takes the input by value, so each case edits its own copy of base.
  auto with = [](ipc::Json in, const std::string& key, ipc::Json v) {
    in[key] = std::move(v);
    return in;
  };
  auto without = [](ipc::Json in, const std::string& key) {
    in.erase(key);
    return in;
  };
  const ipc::Json base = new_roster("R");
  struct Case {
    const char* command;
    ipc::Json args;
    std::string want;
  } cases[] = {
      {"rosters_create", {{"input", ipc::Json::object()}}, pre + "missing field `name`"},
      {"rosters_create", {{"input", {{"name", "R"}}}}, pre + "missing field `teams_json`"},
      {"rosters_create",
       {{"input", without(base, "source_kind")}},
       pre + "missing field `source_kind`"},
      {"rosters_create",
       {{"input", without(base, "auto_update")}},
       pre + "missing field `auto_update`"},
      {"rosters_create",
       {{"input", with(base, "auto_update", 1)}},
       pre + "invalid type: integer `1`, expected a boolean"},
      {"rosters_create",
       {{"input", with(base, "teams_json", ipc::Json::array({"A"}))}},
       pre + "invalid type: sequence, expected a string"},
      {"rosters_create",
       {{"input", with(base, "columns_config_json", ipc::Json::object())}},
       pre + "invalid type: map, expected a string"},
      // An explicit null is refused even where an absent key takes a default.
      {"rosters_create",
       {{"input", with(base, "coach_code", nullptr)}},
       pre + "invalid type: null, expected a string"},
      {"rosters_create",
       {{"input", with(base, "column_count", nullptr)}},
       pre + "invalid type: null, expected i64"},
      {"rosters_create",
       {{"input", with(base, "mlb_coach_number_based", nullptr)}},
       pre + "invalid type: null, expected a boolean"},
      {"rosters_create",
       {{"input", with(base, "name", nullptr)}},
       pre + "invalid type: null, expected a string"},
      {"rosters_create",
       {{"input", with(base, "column_count", 2.5)}},
       pre + "invalid type: floating point `2.5`, expected i64"},
      {"rosters_create",
       {{"input", with(base, "template_id", 9223372036854775808ull)}},
       pre + "invalid value: integer `9223372036854775808`, expected i64"},
      {"rosters_create",
       {{"input", with(base, "mlb_coach_position_based", "true")}},
       pre + "invalid type: string \"true\", expected a boolean"},
      {"rosters_create",
       {{"input", "R"}},
       pre + "invalid type: string \"R\", expected struct NewRoster"},
      {"rosters_create",
       {{"input", ipc::Json::array({"R", nullptr, nullptr, "[]", "blank"})}},
       pre + "invalid length 5, expected struct NewRoster with 15 elements"},
      {"rosters_create", ipc::Json::object(),
       pre + "command rosters_create missing required key input"},
      {"rosters_create",
       {{"input", nullptr}},
       pre + "invalid type: null, expected struct NewRoster"},
      {"rosters_update",
       {{"input", ipc::Json::object()}},
       "invalid args `input` for command `rosters_update`: missing field `id`"},
      {"rosters_update",
       {{"input", with(base, "id", 1)}},
       "invalid args `input` for command `rosters_update`: missing field `column_count`"},
      {"rosters_update",
       {{"input", 7}},
       "invalid args `input` for command `rosters_update`: invalid type: integer `7`, expected "
       "struct UpdateRoster"},
      {"rosters_get", ipc::Json::object(),
       "invalid args `id` for command `rosters_get`: command rosters_get missing required key id"},
      {"rosters_delete",
       {{"id", "1"}},
       "invalid args `id` for command `rosters_delete`: invalid type: string \"1\", expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.want) << c.args;

  // Written as raw text, since a duplicate key has to reach the decoder just as it was sent.
  const auto dup = ipc::parse_payload(
      R"({"input": {"name": "R", "name": "S", "teams_json": "[]", "source_kind": "blank",
                    "auto_update": false}})");
  EXPECT_EQ(error("rosters_create", dup), pre + "duplicate field `name`");
  // None of the refused calls above left a roster behind.
  EXPECT_EQ(count("SELECT count(*) FROM rosters"), 0);
}

// From the cases: a create array needs at least its first seven positions (name, template_id,
// league, teams_json, source_kind, source_file, auto_update) and may stop there, with the
// remaining eight taking the table defaults. Five elements are refused.
TEST_F(Rosters, ArrayFormTakesDefaultsOnlyForTheLastEight) {
  // Seven values are given, so the eight fields after auto_update take their defaults.
  const auto short_id =
      create_roster(ipc::Json::array({"A", nullptr, "NBA", "[]", "lorv", nullptr, true}));
  auto a = get_roster(short_id);
  EXPECT_EQ(a["league"], "NBA");
  EXPECT_EQ(a["auto_update"], true);
  EXPECT_EQ(a["column_count"], 2);
  EXPECT_EQ(a["coach_code"], "hc");

  const auto full = full_roster("B");
  ipc::Json values = ipc::Json::array();
  // Pushes the values of full_roster in the order items() yields them, which the array form reads
  // by position.
  for (const auto& [k, v] : full.items()) values.push_back(v);
  auto b = get_roster(create_roster(values));
  EXPECT_EQ(b["column_count"], 7);
  EXPECT_EQ(b["mlb_coach_number_based"], true);

  // Update's array has the id first and no template id.
  ok("rosters_update",
     {{"input", ipc::Json::array({short_id, "A2", nullptr, "[1]", "xlsx", "/x.xlsx", false, 3, "{}",
                                  "none", "[]", "c", "s", false, false})}});
  // league was sent as null in the fifteen-element update array and replaced the stored NBA.
  a = get_roster(short_id);
  EXPECT_EQ(a["name"], "A2");
  EXPECT_EQ(a["league"], nullptr);
  EXPECT_EQ(a["source_file"], "/x.xlsx");
  EXPECT_EQ(a["shortcode_structure"], "none");

  // A two-element update array is refused against the full count of fifteen.
  EXPECT_EQ(error("rosters_update", {{"input", ipc::Json::array({short_id, "A3"})}}),
            "invalid args `input` for command `rosters_update`: invalid length 2, expected "
            "struct UpdateRoster with 15 elements");
  // Sixteen values: one past the end of the create array.
  values.push_back(true);
  EXPECT_EQ(error("rosters_create", {{"input", values}}),
            "invalid args `input` for command `rosters_create`: invalid length 16, expected "
            "fewer elements in array");
}

// sqlite_error runs the same refused statement directly, so the expected text is whatever SQLite
// itself reports rather than a copy written here.
TEST_F(Rosters, DatabaseRefusalsReturnSqlitesOwnTextAndStoreNothing) {
  const auto kept = create_roster(new_roster("Kept", "tsv"));
  const auto before = get_roster(kept);

  auto bad_template = new_roster("R");
  bad_template["template_id"] = 999;
  // Template 999 does not exist, so the insert fails the foreign key.
  EXPECT_EQ(error("rosters_create", {{"input", bad_template}}),
            sqlite_error("INSERT INTO rosters (name, template_id) VALUES ('x', 999)"));

  // 'csv' is outside the source_kind values that the table's CHECK allows.
  const std::string check =
      sqlite_error("INSERT INTO rosters (name, source_kind) VALUES ('x', 'csv')");
  EXPECT_NE(check.find("CHECK constraint failed"), std::string::npos) << check;
  EXPECT_EQ(error("rosters_create", {{"input", new_roster("R", "csv")}}), check);

  auto update = full_roster("Changed");
  update.erase("template_id");
  update["id"] = kept;
  // The update hits the same CHECK on the existing row.
  update["source_kind"] = "csv";
  EXPECT_EQ(error("rosters_update", {{"input", update}}), check);

  EXPECT_EQ(count("SELECT count(*) FROM rosters"), 1);
  // The refused update left the kept roster exactly as it was.
  EXPECT_EQ(get_roster(kept), before);
}

// The expected values are the roster defaults, not the template's NFHS, four columns, suffix or
// coach.
TEST_F(Rosters, TemplateIdIsRecordedAndNothingIsCopiedFromTheTemplate) {
  const auto t = create_template(new_template("Hockey"));
  auto in = new_roster("Game");
  in["template_id"] = t;
  auto r = get_roster(create_roster(in));
  EXPECT_EQ(r["template_id"], t);
  EXPECT_EQ(r["league"], nullptr);
  EXPECT_EQ(r["column_count"], 2);
  EXPECT_EQ(r["shortcode_structure"], "prefix");
  EXPECT_EQ(r["coach_code"], "hc");
  EXPECT_EQ(r["teams_json"], "[]");
}

// A roster in a known old state, to see what each command moves.
struct Start {
  const char* kind;
  // An int, so it goes straight into the seeding SQL as 0 or 1.
  int auto_update;
};

// From the cases: mark_fetched sets the kind to lorv and keeps auto_update, while mark_imported
// keeps the kind; both move last_fetched_at and updated_at. detach_from_lorv acts only on a lorv
// roster: it makes it detached_lorv with auto_update off and moves updated_at alone. On any other
// kind it changes nothing.
TEST_F(Rosters, MarksAndDetachMoveOnlyWhatTheySay) {
  struct Case {
    const char* command;
    Start start;
    const char* kind;
    bool auto_update;
    bool fetched;  // last_fetched_at moves to now
    bool touched;  // updated_at moves to now
  } cases[] = {
      {"rosters_mark_fetched", {"detached_lorv", 0}, "lorv", false, true, true},
      {"rosters_mark_fetched", {"tsv", 1}, "lorv", true, true, true},
      {"rosters_mark_fetched", {"blank", 0}, "lorv", false, true, true},
      {"rosters_mark_imported", {"xlsx", 1}, "xlsx", true, true, true},
      {"rosters_mark_imported", {"lorv", 0}, "lorv", false, true, true},
      {"rosters_detach_from_lorv", {"lorv", 1}, "detached_lorv", false, false, true},
      {"rosters_detach_from_lorv", {"tsv", 1}, "tsv", true, false, false},
      {"rosters_detach_from_lorv", {"detached_lorv", 0}, "detached_lorv", false, false, false},
      {"rosters_detach_from_lorv", {"blank", 1}, "blank", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " on " + c.start.kind);
    const auto id = create_roster(new_roster("R", c.start.kind));
    // Seeds the starting auto_update and an old fetch time; age() then sets both timestamps, so
    // every stamp starts at kOldTime.
    exec("UPDATE rosters SET auto_update = " + std::to_string(c.start.auto_update) +
         ", last_fetched_at = '" + kOldTime + "' WHERE id = " + std::to_string(id));
    age("rosters", id);
    const auto before = get_roster(id);

    EXPECT_EQ(ok(c.command, {{"id", id}}), nullptr);
    auto after = get_roster(id);
    EXPECT_EQ(after["source_kind"], c.kind);
    EXPECT_EQ(after["auto_update"], c.auto_update);
    EXPECT_EQ(after["created_at"], kOldTime);
    // A stamp that moved no longer equals kOldTime; its value is streamed on failure.
    EXPECT_EQ(after["last_fetched_at"] != kOldTime, c.fetched) << after["last_fetched_at"];
    EXPECT_EQ(after["updated_at"] != kOldTime, c.touched) << after["updated_at"];
    if (c.fetched) {
      // Both stamps are set to the same value.
      EXPECT_EQ(after["last_fetched_at"], after["updated_at"]);
    }
    if (!c.touched) {
      // An untouched roster must match its earlier record in full.
      EXPECT_EQ(after, before);
    }
  }
}

// Update rewrites every field it takes and leaves template_id, last_fetched_at and created_at as
// stored.
TEST_F(Rosters, UpdateWritesEveryFieldButTemplateAndFetchTime) {
  const auto t = create_template(new_template("T"));
  auto in = full_roster("Old");
  in["template_id"] = t;
  const auto id = create_roster(in);
  exec("UPDATE rosters SET last_fetched_at = '" + std::string(kOldTime) +
       "' WHERE id = " + std::to_string(id));
  age("rosters", id);

  // Only the required fields: league and source_file fall to null.
  ipc::Json update = {{"id", id},
                      {"name", "New"},
                      {"teams_json", "[]"},
                      {"source_kind", "blank"},
                      {"auto_update", false},
                      {"column_count", 3},
                      {"columns_config_json", "{}"},
                      {"shortcode_structure", "prefix"},
                      {"shortcode_codes_json", "[]"},
                      {"coach_code", "hc"},
                      {"staff_code", "ac"},
                      {"mlb_coach_position_based", true},
                      {"mlb_coach_number_based", false},
                      {"template_id", 12345}};  // not a field of the update: ignored
  EXPECT_EQ(ok("rosters_update", {{"input", update}}), nullptr);
  auto r = get_roster(id);
  // Every sent field except the ignored template_id must come back as sent.
  for (const auto& [key, value] : update.items()) {
    if (key != "template_id") {
      EXPECT_EQ(r[key], value) << key;
    }
  }
  // league and source_file were absent from the update, and they become null rather than keeping
  // their old values.
  EXPECT_EQ(r["league"], nullptr);
  EXPECT_EQ(r["source_file"], nullptr);
  // The 12345 that was sent was ignored, and the template recorded at create stays.
  EXPECT_EQ(r["template_id"], t);
  EXPECT_EQ(r["last_fetched_at"], kOldTime);
  EXPECT_EQ(r["created_at"], kOldTime);
  EXPECT_NE(r["updated_at"], kOldTime);
}

// Every command that takes an id answers null, without error, when no roster has that id, and
// changes nothing.
TEST_F(Rosters, AnIdThatNamesNoRosterIsNoError) {
  const auto id = create_roster(full_roster("Kept"));
  age("rosters", id);
  const auto before = get_roster(id);
  // This test creates one roster, so the next id names none; the closing list check confirms that
  // only the kept roster exists.
  const auto missing = id + 1;
  EXPECT_EQ(ok("rosters_get", {{"id", missing}}), nullptr);
  auto update = full_roster("X");
  update.erase("template_id");
  update["id"] = missing;
  // An update of a missing id does not create a row.
  EXPECT_EQ(ok("rosters_update", {{"input", update}}), nullptr);
  for (const char* command : {"rosters_delete", "rosters_mark_fetched", "rosters_mark_imported",
                              "rosters_detach_from_lorv"}) {
    EXPECT_EQ(ok(command, {{"id", missing}}), nullptr) << command;
  }
  // The kept roster is unchanged, aged stamps included.
  EXPECT_EQ(ok("rosters_list"), ipc::Json::array({before}));
}

// Deleting a roster takes its rows, team settings, code-set assignments and folder bindings, but
// not the code set or the other roster's data.
TEST_F(Rosters, DeleteTakesTheRostersOwnDataAndNoOneElses) {
  const auto gone = create_roster(new_roster("Gone"));
  const auto kept = create_roster(new_roster("Kept"));
  // One shared code set, which both rosters are assigned to.
  exec("INSERT INTO roster_code_sets (id, name) VALUES (1, 'Refs');");
  for (auto id : {gone, kept}) {
    const auto r = std::to_string(id);
    // Each roster gets two team settings, two rows, one assignment and two bindings in one
    // multi-statement exec.
    exec("INSERT INTO roster_team_settings (roster_id, team_name, prefix) VALUES (" + r +
         ", 'Lions', 'l'), (" + r +
         ", 'Bears', 'b');"
         "INSERT INTO roster_rows (roster_id, shortcode, full_name) VALUES (" +
         r + ", 'l1', 'A'), (" + r +
         ", 'b1', 'B');"
         "INSERT INTO roster_code_set_assignments (roster_id, set_id) VALUES (" +
         r +
         ", 1);"
         "INSERT INTO folder_roster_bindings (folder_path, roster_id) VALUES ('/games/" +
         r + "', " + r + "), ('/games/" + r + "/half', " + r + ");");
  }
  EXPECT_EQ(ok("rosters_delete", {{"id", gone}}), nullptr);
  // get of a deleted id answers null.
  EXPECT_EQ(ok("rosters_get", {{"id", gone}}), nullptr);

  const struct {
    const char* table;
    int rows_each;
  } children[] = {{"roster_team_settings", 2},
                  {"roster_rows", 2},
                  {"roster_code_set_assignments", 1},
                  {"folder_roster_bindings", 2}};
  // For each child table: nothing is left for the deleted roster, and the full count remains for
  // the kept one.
  for (const auto& c : children) {
    const std::string from = std::string("SELECT count(*) FROM ") + c.table + " WHERE roster_id = ";
    EXPECT_EQ(count(from + std::to_string(gone)), 0) << c.table;
    EXPECT_EQ(count(from + std::to_string(kept)), c.rows_each) << c.table;
  }
  EXPECT_EQ(count("SELECT count(*) FROM roster_code_sets"), 1);  // the set itself stays
  // The kept roster's row_count still counts its two rows.
  EXPECT_EQ(get_roster(kept)["row_count"], 2);
}

// While this thread holds the writer, a read on another thread must still be pending after 200 ms,
// and it completes once the guard leaves scope. The list commands are also sent an id, which they
// accept.
TEST_F(Rosters, ReadsWaitForTheWriterConnection) {
  create_roster(new_roster("R"));
  create_template(new_template("T"));
  for (const char* command :
       {"rosters_list", "rosters_get", "roster_templates_list", "roster_templates_get"}) {
    SCOPED_TRACE(command);
    std::future<CommandReply> reply;
    {
      auto w = db().writer();
      // The lambda captures command by reference; get() below waits for the task before the loop
      // moves on, so the reference stays valid.
      reply = std::async(std::launch::async, [&] { return call(command, {{"id", 1}}); });
      EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    }
    EXPECT_TRUE(reply.get().ok);
  }
}

}  // namespace
}  // namespace tessary::testing
