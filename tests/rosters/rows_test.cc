// Roster rows and team settings through the dispatcher on a real migrated database: the
// records, their order, the all-or-nothing replace, the update's fixed record and what the
// commands leave alone.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "ipc/payload.h"
#include "rosters/roster_fixture.h"

namespace tessary::testing {
namespace {

using Names = std::vector<std::string>;

// A row with the required fields only.
ipc::Json row(const std::string& shortcode, const std::string& full_name = "P",
              std::int64_t sort_index = 0) {
  // Only shortcode, full_name, prefix, suffix and sort_index are set; the other row fields are
  // left out and read back as null.
  return {{"shortcode", shortcode},
          {"full_name", full_name},
          {"prefix", ""},
          {"suffix", ""},
          {"sort_index", sort_index}};
}

// All four fields of a team setting, each of which the decoder requires.
ipc::Json team(const std::string& name, std::int64_t sort_index = 0,
               const std::string& prefix = "p") {
  return {{"team_name", name}, {"prefix", prefix}, {"suffix", ""}, {"sort_index", sort_index}};
}

// Each test starts with one roster of kind lorv, whose rows and settings the helpers read and
// replace.
class RosterRows : public RosterFixture {
 protected:
  // The lorv kind lets the last test check that no row command changes source_kind.
  void SetUp() override { roster_ = create_roster(new_roster("Game", "lorv")); }

  ipc::Json list(std::int64_t roster) { return ok("roster_rows_list", {{"rosterId", roster}}); }
  ipc::Json list() { return list(roster_); }

  ipc::Json replace(const ipc::Json& rows) {
    return ok("roster_rows_replace", {{"rosterId", roster_}, {"rows", rows}});
  }

  ipc::Json teams() { return ok("roster_team_settings_list", {{"rosterId", roster_}}); }

  // dump() gives JSON text, so strings keep their quotes and numbers don't; an unquoted "NULL"
  // marks a null apart from any string.
  static Names column(const ipc::Json& list, const char* key) {
    Names out;
    for (const auto& r : list) out.push_back(r[key].is_null() ? "NULL" : r[key].dump());
    return out;
  }

  std::int64_t roster_ = 0;
};

// A row record carries id and roster_id ahead of the thirteen input fields, each stored exactly as
// sent.
TEST_F(RosterRows, RecordHasFifteenKeysAndEveryValueAsSent) {
  EXPECT_EQ(list(), ipc::Json::array());
  // An unknown roster lists as an empty array, not as an error.
  EXPECT_EQ(list(999), ipc::Json::array());

  // Values that trimming, number parsing, name joining or JSON parsing would change, to show that
  // none of these happens.
  const ipc::Json full = {{"shortcode", "h07"}, {"first_name", "A"}, {"last_name", "B"},
                          {"full_name", "X"},   {"jersey", "007"},   {"position", "  G "},
                          {"team", "Oilers"},   {"conf", "West"},    {"league", "NHL"},
                          {"prefix", "h"},      {"suffix", " "},     {"custom_json", "abc"},
                          {"sort_index", -3}};
  ipc::Json bare = row("", "");
  bare["jersey"] = nullptr;  // an explicit null is the same as absent
  // replace answers null on success.
  EXPECT_EQ(replace({full, bare}), nullptr);

  const auto got = list();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(keys(got[0]), (Names{"id", "roster_id", "shortcode", "first_name", "last_name",
                                 "full_name", "jersey", "position", "team", "conf", "league",
                                 "prefix", "suffix", "custom_json", "sort_index"}));
  ipc::Json want = {{"id", got[0]["id"]}, {"roster_id", roster_}};
  for (const auto& [k, v] : full.items()) want[k] = v;
  EXPECT_EQ(got[0], want);  // no full name derived, nothing trimmed, custom_json not parsed
  for (const char* k :
       {"first_name", "last_name", "jersey", "position", "team", "conf", "league", "custom_json"}) {
    // Fields that the bare row left out or sent as null read back as null; its empty shortcode and
    // full name stay empty text.
    EXPECT_EQ(got[1][k], nullptr) << k;
  }
  EXPECT_EQ(got[1]["shortcode"], "");
  EXPECT_EQ(got[1]["full_name"], "");
  EXPECT_EQ(count("SELECT count(*) FROM roster_rows WHERE jersey IS NULL"), 1);
}

TEST_F(RosterRows, ListIsOrderedBySortIndexThenTeamWithNullFirstThenName) {
  auto r = [](std::int64_t sort, ipc::Json team_name, const std::string& name) {
    auto x = row(name + std::to_string(sort), name, sort);
    x["team"] = std::move(team_name);
    return x;
  };
  // Rows are ordered by sort_index, then team with null first, then full_name. At sort_index 0,
  // team null comes first; teams "a" and "A" tie because case is ignored, and their full names A
  // and b break the tie, so "a" lists before "A".
  replace({r(1, "b", "x"), r(0, nullptr, "y"), r(0, "A", "b"), r(0, "a", "A")});
  const auto got = list();
  EXPECT_EQ(column(got, "sort_index"), (Names{"0", "0", "0", "1"}));
  EXPECT_EQ(column(got, "team"), (Names{"NULL", "\"a\"", "\"A\"", "\"b\""}));
  EXPECT_EQ(column(got, "full_name"), (Names{"\"y\"", "\"A\"", "\"b\"", "\"x\""}));
}

// A replace deletes the roster's rows and inserts the new list, so even identical rows get new
// ids.
TEST_F(RosterRows, ReplaceTakesNewIdsAndAnEmptyListEmptiesTheRoster) {
  const ipc::Json rows = {row("H10", "Upper"), row("h10", "Lower", 1)};
  replace(rows);
  const auto first = list();
  ASSERT_EQ(first.size(), 2u);  // shortcodes differ only in case: two rows
  replace(rows);
  const auto second = list();
  ASSERT_EQ(second.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Every new id is above the largest old one.
    EXPECT_GT(second[i]["id"], first[1]["id"]);
    auto a = first[i], b = second[i];
    a.erase("id");
    b.erase("id");
    // Apart from id, each row is unchanged.
    EXPECT_EQ(a, b);
  }
  EXPECT_LT(second[0]["id"], second[1]["id"]);  // ids increase in list order

  const auto other = create_roster(new_roster("Other"));
  // A row in another roster with the same shortcode, to show that replace clears only its own
  // roster.
  ok("roster_rows_replace", {{"rosterId", other}, {"rows", ipc::Json::array({row("H10")})}});
  EXPECT_EQ(replace(ipc::Json::array()), nullptr);
  EXPECT_EQ(list(), ipc::Json::array());
  EXPECT_EQ(list(other).size(), 1u);  // another roster's rows stay
}

// A failure on the last insert rolls back the delete and the 4999 earlier inserts along with it.
TEST_F(RosterRows, ReplaceOfFiveThousandRowsIsAllOrNothing) {
  replace({row("a", "Ann", 0), row("b", "Bob", 1)});
  const auto before = list();

  ipc::Json rows = ipc::Json::array();
  for (int i = 0; i < 5000; ++i) rows.push_back(row("s" + std::to_string(i), "N", i));
  // The last row repeats s17, so the first 4999 inserts succeed and the 5000th hits the per-roster
  // unique shortcode.
  rows.back()["shortcode"] = "s17";
  // The database's text comes back without the argument prefix.
  EXPECT_EQ(error("roster_rows_replace", {{"rosterId", roster_}, {"rows", rows}}),
            "UNIQUE constraint failed: roster_rows.roster_id, roster_rows.shortcode");
  EXPECT_EQ(list(), before);  // the earlier rows with their earlier ids

  // The connection is out of the transaction: the next replace goes through.
  rows.back()["shortcode"] = "s5000";
  // s5000 is unused, so the full list now goes in.
  replace(rows);
  EXPECT_EQ(list().size(), 5000u);
}

// Every decoding failure names the rows argument and leaves the stored rows as they were.
TEST_F(RosterRows, DecodingErrorsRejectTheCallAndChangeNothing) {
  replace(ipc::Json::array({row("a")}));
  const auto before = list();
  const std::string pre = "invalid args `rows` for command `roster_rows_replace`: ";
  auto with = [](const char* key, ipc::Json v) {
    auto r = row("b");
    r[key] = std::move(v);
    return r;
  };
  auto without = [](const char* key) {
    auto r = row("b");
    r.erase(key);
    return r;
  };
  // The thirteen row fields by position: shortcode, first_name, last_name, full_name, jersey,
  // position, team, conf, league, prefix, suffix, custom_json, sort_index.
  const ipc::Json as_array = {"b",     nullptr, nullptr, "P", nullptr, nullptr, nullptr,
                              nullptr, nullptr, "",      "",  nullptr, 0};
  // The first n positions, for a too-short array.
  auto cut = [&](std::size_t n) {
    return ipc::Json(std::vector<ipc::Json>(as_array.begin(), as_array.begin() + n));
  };
  auto longer = as_array;
  longer.push_back("extra");
  struct Case {
    ipc::Json element;
    std::string want;
  } cases[] = {
      {with("jersey", 7), "invalid type: integer `7`, expected a string"},
      {with("sort_index", 2.5), "invalid type: floating point `2.5`, expected i64"},
      {with("sort_index", 9223372036854775808ull),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {with("suffix", nullptr), "invalid type: null, expected a string"},
      {with("full_name", nullptr), "invalid type: null, expected a string"},
      {without("prefix"), "missing field `prefix`"},
      {without("shortcode"), "missing field `shortcode`"},
      {ipc::Json::object(), "missing field `shortcode`"},
      {"b", "invalid type: string \"b\", expected struct NewRosterRow"},
      {cut(12), "invalid length 12, expected struct NewRosterRow with 13 elements"},
      {longer, "invalid length 14, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // A good element first: decoding fails before anything is written.
    EXPECT_EQ(
        error("roster_rows_replace", {{"rosterId", roster_}, {"rows", {row("c"), c.element}}}),
        pre + c.want)
        << c.element;
  }
  // Raw text, so the repeated shortcode key reaches the decoder.
  const auto dup = ipc::parse_payload(
      R"({"rosterId": )" + std::to_string(roster_) +
      R"(, "rows": [{"shortcode": "x", "shortcode": "y", "full_name": "P", "prefix": "",
                     "suffix": "", "sort_index": 0}]})");
  EXPECT_EQ(error("roster_rows_replace", dup), pre + "duplicate field `shortcode`");
  // rows must be an array; a single row object is refused.
  EXPECT_EQ(error("roster_rows_replace", {{"rosterId", roster_}, {"rows", row("b")}}),
            pre + "invalid type: map, expected a sequence");
  EXPECT_EQ(list(), before);

  // The array form of all thirteen fields is a row like any other; a jersey of digits is
  // stored as the text it was sent as.
  auto digits = as_array;
  // Position 4 is jersey.
  digits[4] = "07";
  replace(ipc::Json::array({digits}));
  EXPECT_EQ(list()[0]["jersey"], "07");
}

// roster_rows_update writes eleven columns by id and takes no roster_id, conf or league, so those
// keep their stored values.
TEST_F(RosterRows, UpdateWritesElevenColumnsAndKeepsRosterConfAndLeague) {
  auto stored = row("a", "Ann");
  stored["first_name"] = "Ann";
  stored["conf"] = "West";
  stored["league"] = "NHL";
  replace({stored, row("b", "Bob", 1)});
  const auto before = list();
  const auto id = before[0]["id"].get<std::int64_t>();

  const auto other = create_roster(new_roster("Other"));
  // A new shortcode, full name and sort index; first_name is absent and so becomes null.
  ipc::Json in = row("a2", "Annie", 5);
  in["id"] = id;
  in["team"] = "Oilers";
  in["conf"] = "East";      // not a field of the update: ignored
  in["league"] = "AHL";     // likewise
  in["roster_id"] = other;  // likewise
  EXPECT_EQ(ok("roster_rows_update", {{"input", in}}), nullptr);

  // Sort index 5 moves the updated row after Bob's, so it is now second.
  const auto after = list();
  ASSERT_EQ(after.size(), 2u);
  ipc::Json want = {{"id", id},
                    {"roster_id", roster_},
                    {"shortcode", "a2"},
                    {"first_name", nullptr},
                    {"last_name", nullptr},
                    {"full_name", "Annie"},
                    {"jersey", nullptr},
                    {"position", nullptr},
                    {"team", "Oilers"},
                    {"conf", "West"},
                    {"league", "NHL"},
                    {"prefix", ""},
                    {"suffix", ""},
                    {"custom_json", nullptr},
                    {"sort_index", 5}};
  EXPECT_EQ(after[1], want);  // first_name absent: NULL
  // The other row is untouched.
  EXPECT_EQ(after[0], before[1]);

  // The shortcode of another row of the roster: SQLite's refusal, both rows unchanged.
  in["shortcode"] = "b";
  // Shortcodes are unique within a roster, so reusing b is refused with the database's text.
  EXPECT_EQ(error("roster_rows_update", {{"input", in}}),
            "UNIQUE constraint failed: roster_rows.roster_id, roster_rows.shortcode");
  EXPECT_EQ(list(), after);
  // The same shortcode in a different roster is no clash.
  ok("roster_rows_replace", {{"rosterId", other}, {"rows", ipc::Json::array({row("x")})}});
  auto elsewhere = row("a2", "Z");
  elsewhere["id"] = list(other)[0]["id"];
  // Roster Other has one row, so its a2 does not clash with this roster's a2.
  ok("roster_rows_update", {{"input", elsewhere}});
  EXPECT_EQ(list(other)[0]["shortcode"], "a2");

  // An id that names no row changes nothing.
  in["id"] = 99999;
  in["shortcode"] = "zz";
  // Nothing matched id 99999, yet the reply is null, not an error.
  EXPECT_EQ(ok("roster_rows_update", {{"input", in}}), nullptr);
  EXPECT_EQ(list(), after);

  const std::string pre = "invalid args `input` for command `roster_rows_update`: ";
  auto no_sort = in;
  no_sort.erase("sort_index");
  EXPECT_EQ(error("roster_rows_update", {{"input", no_sort}}), pre + "missing field `sort_index`");
  EXPECT_EQ(error("roster_rows_update", {{"input", row("a")}}), pre + "missing field `id`");
  // The update array has twelve positions: id plus the eleven columns it writes.
  EXPECT_EQ(error("roster_rows_update", {{"input", {1, "a", nullptr, nullptr, "A"}}}),
            pre + "invalid length 5, expected struct UpdateRosterRow with 12 elements");
  EXPECT_EQ(error("roster_rows_update", {{"input", true}}),
            pre + "invalid type: boolean `true`, expected struct UpdateRosterRow");
}

// For each replace command, a parent id with no row makes the first insert fail on the foreign
// key, so the two identical items never reach their unique clash. An empty list inserts nothing
// and so succeeds.
TEST_F(RosterRows, ReplacesForAMissingParentFailOnTheForeignKeyUnlessEmpty) {
  // Items for the three commands, matched to the cases by index.
  const ipc::Json element_of[] = {row("a"), team("Lions"), {{"code", "H"}, {"sort_index", 0}}};
  const struct {
    const char* command;
    const char* parent;
    const char* items;
    const char* table;
  } cases[] = {
      {"roster_rows_replace", "rosterId", "rows", "roster_rows"},
      {"roster_team_settings_replace", "rosterId", "settings", "roster_team_settings"},
      {"code_set_rows_replace", "setId", "rows", "roster_code_set_rows"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.command);
    EXPECT_EQ(error(c.command, {{c.parent, 4242}, {c.items, {element_of[i], element_of[i]}}}),
              "FOREIGN KEY constraint failed");  // the first insert fails, before the clash
    EXPECT_EQ(ok(c.command, {{c.parent, 4242}, {c.items, ipc::Json::array()}}), nullptr);
    // Neither call left a row in the child table.
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + c.table), 0);
  }
}

// While this thread holds the writer, reads on another thread stay pending past 200 ms and succeed
// once it is released. Replaces with an element that cannot be decoded finish within 5 s with an
// error, since decoding happens before the lock is taken.
TEST_F(RosterRows, ReadsWaitForTheWriterAndBadInputIsRefusedWithoutIt) {
  const ipc::Json bad_row = {{"shortcode", 1}};
  const struct {
    const char* command;
    ipc::Json args;
    bool waits;
  } cases[] = {
      {"roster_rows_list", {{"rosterId", roster_}}, true},
      {"roster_team_settings_list", {{"rosterId", roster_}}, true},
      {"code_sets_list", ipc::Json::object(), true},
      {"code_sets_get", {{"id", 1}}, true},
      {"code_set_rows_list", {{"setId", 1}}, true},
      // Decoding comes before the lock: a bad element is refused while the writer is held.
      {"roster_rows_replace", {{"rosterId", roster_}, {"rows", {row("a"), bad_row}}}, false},
      {"code_set_rows_replace", {{"setId", 1}, {"rows", {1, 2}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::future<CommandReply> reply;
    {
      auto w = db().writer();
      reply = std::async(std::launch::async, [&] { return call(c.command, c.args); });
      // A waiting call must still be pending at 200 ms; a refused one must be done within 5000 ms.
      EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(c.waits ? 200 : 5000)),
                c.waits ? std::future_status::timeout : std::future_status::ready);
    }
    // Reads succeed after the writer is released, and the refused replaces stay refused.
    EXPECT_EQ(reply.get().ok, c.waits);
  }
}

// Deleting an id removes that row only; deleting it again is no error and changes nothing.
TEST_F(RosterRows, DeleteRemovesOneRow) {
  replace({row("a"), row("b", "B", 1)});
  const auto before = list();
  EXPECT_EQ(ok("roster_rows_delete", {{"id", before[0]["id"]}}), nullptr);
  EXPECT_EQ(list(), ipc::Json::array({before[1]}));
  EXPECT_EQ(ok("roster_rows_delete", {{"id", before[0]["id"]}}), nullptr);
  EXPECT_EQ(list().size(), 1u);
}

// Team settings list by sort_index, then team name; fields are stored as sent, an empty prefix
// included.
TEST_F(RosterRows, TeamSettingsAreListedBySortIndexThenNameAndStoredAsSent) {
  EXPECT_EQ(teams(), ipc::Json::array());
  EXPECT_EQ(ok("roster_team_settings_list", {{"rosterId", 999}}), ipc::Json::array());
  ok("roster_team_settings_replace",
     {{"rosterId", roster_}, {"settings", {team("a", 1), team("b", 0), team("A", 0, "")}}});
  const auto got = teams();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(keys(got[0]),
            (Names{"id", "roster_id", "team_name", "prefix", "suffix", "sort_index"}));
  EXPECT_EQ(got[0], (ipc::Json{{"id", got[0]["id"]},
                               {"roster_id", roster_},
                               {"team_name", "A"},
                               {"prefix", ""},
                               {"suffix", ""},
                               {"sort_index", 0}}));
  // At sort_index 0, A lists before b; a, at sort_index 1, comes last.
  EXPECT_EQ(column(got, "team_name"), (Names{"\"A\"", "\"b\"", "\"a\""}));
  // Ids follow the list order, not the listed order; the same prefix twice is accepted.
  EXPECT_LT(got[2]["id"], got[1]["id"]);
  // a and b share prefix p, and this is not refused.
  EXPECT_EQ(got[1]["prefix"], got[2]["prefix"]);
}

// A replace with a repeated team name fails as a whole and keeps the earlier settings; decoding
// errors are refused before anything is written.
TEST_F(RosterRows, TeamSettingsReplaceIsAllOrNothing) {
  const ipc::Json earlier = {team("Lions"), team("Bears", 1)};
  ok("roster_team_settings_replace", {{"rosterId", roster_}, {"settings", earlier}});
  const auto before = teams();

  // Team names are unique within a roster.
  EXPECT_EQ(error("roster_team_settings_replace",
                  {{"rosterId", roster_}, {"settings", {team("Oilers"), team("Oilers", 1)}}}),
            "UNIQUE constraint failed: roster_team_settings.roster_id, "
            "roster_team_settings.team_name");
  EXPECT_EQ(teams(), before);

  const std::string pre = "invalid args `settings` for command `roster_team_settings_replace`: ";
  auto without_prefix = team("X");
  without_prefix.erase("prefix");
  auto null_suffix = team("X");
  null_suffix["suffix"] = nullptr;
  struct Case {
    ipc::Json element;
    std::string want;
  } cases[] = {
      {without_prefix, "missing field `prefix`"},  // though the table has a default
      {null_suffix, "invalid type: null, expected a string"},
      {{"X", "p", ""}, "invalid length 3, expected struct NewRosterTeamSetting with 4 elements"},
      {{"X", "p", "", 0, 1}, "invalid length 5, expected fewer elements in array"},
      {7, "invalid type: integer `7`, expected struct NewRosterTeamSetting"},
  };
  // A good setting first, then the bad one.
  for (const auto& c : cases) {
    EXPECT_EQ(error("roster_team_settings_replace",
                    {{"rosterId", roster_}, {"settings", {team("Y"), c.element}}}),
              pre + c.want)
        << c.element;
  }
  EXPECT_EQ(teams(), before);

  // The array form is team_name, prefix, suffix, sort_index.
  ok("roster_team_settings_replace",
     {{"rosterId", roster_},
      {"settings", ipc::Json::array({{"Oilers", "", "", 0}})}});  // array form
  EXPECT_EQ(column(teams(), "team_name"), (Names{"\"Oilers\""}));
  EXPECT_EQ(
      ok("roster_team_settings_replace", {{"rosterId", roster_}, {"settings", ipc::Json::array()}}),
      nullptr);
  EXPECT_EQ(teams(), ipc::Json::array());
}

// Row and team-settings commands leave the roster's own record alone, updated_at and teams_json
// included.
TEST_F(RosterRows, NoCommandTouchesTheRosterRecord) {
  // A teams_json that differs from the settings written later, so any rewrite of it would show.
  exec("UPDATE rosters SET teams_json = '[\"Lions\"]' WHERE id = " + std::to_string(roster_));
  age("rosters", roster_);
  const auto start = get_roster(roster_);
  replace({row("a"), row("b", "B", 1)});
  auto in = row("a1");
  in["id"] = list()[0]["id"];
  ok("roster_rows_update", {{"input", in}});
  ok("roster_rows_delete", {{"id", list()[1]["id"]}});
  const auto rows = list();
  ok("roster_team_settings_replace",
     {{"rosterId", roster_}, {"settings", {team("Oilers"), team("Bears", 1)}}});
  auto after = get_roster(roster_);
  EXPECT_EQ(after["updated_at"], kOldTime);
  EXPECT_EQ(after["source_kind"], "lorv");
  EXPECT_EQ(after["teams_json"], "[\"Lions\"]");
  // row_count follows the rows, so it is copied across before the remaining fields are compared.
  after["row_count"] = start["row_count"];
  EXPECT_EQ(after, start);
  EXPECT_EQ(list(), rows);  // team settings leave the rows and their shortcodes alone
}

}  // namespace
}  // namespace tessary::testing
