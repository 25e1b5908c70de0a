// The send log read back through the dispatcher on a real migrated database: listing with
// and without a limit, ranges compared as stored text, single rows, and where each photo
// has been delivered; and rows a killed process left 'running', finished at the next start
// of the real command-line binary.
#include <cstdint>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/command_fixture.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

// Fixture for reading the send log through the dispatcher on a migrated database.
class SendLog : public ::testing::Test, public CommandFixture {
 protected:
  // A finished send row with the given start time and outcomes; returns its id.
  std::int64_t add(const std::string& started_at, const std::string& destination = "Club",
                   const std::string& outcomes = "[]", const std::string& finished_at = "") {
    // Inserts a finished 'success' row with bound parameters. When finished_at is left empty, it
    // is set equal to started_at. Returns the new rowid.
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "INSERT INTO ftp_sends (destination_name, destination_host, status, "
                        "started_at, finished_at, outcomes_json) VALUES (?1, 'h', 'success', ?2, "
                        "?3, ?4)");
    q.bind(1, destination);
    q.bind(2, started_at);
    q.bind(3, finished_at.empty() ? started_at : finished_at);
    q.bind(4, outcomes);
    q.exec();
    return w->getLastInsertRowid();
  }
  // The ids of a list reply, in reply order.
  static std::vector<std::int64_t> ids(const ipc::Json& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r["id"].get<std::int64_t>());
    return out;
  }
  // One outcome object as JSON text: 10 bytes and a null error when ok, 0 bytes and a 452 STOR
  // error when not. The doubled braces are literal braces in fmt.
  static std::string outcome(const std::string& path, bool ok) {
    return fmt::format(R"({{"source_path":"{}","bytes":{},"ok":{},"error":{}}})", path, ok ? 10 : 0,
                       ok ? "true" : "false", ok ? "null" : "\"STOR x: 452 full\"");
  }
};

// Lists newest first, 50 rows by default or for a null limit, every row for -1, and none for 0.
TEST_F(SendLog, ListsNewestFirstFiftyByDefaultAndEverythingWithANegativeLimit) {
  std::vector<std::int64_t> added;
  for (int i = 0; i < 60; ++i) {
    // Two minutes apart, crossing days. For example, i = 0 gives "2026-03-01 10:00:00", i = 29
    // gives "2026-03-01 10:58:00", i = 30 gives "2026-03-02 10:00:00" and i = 59 gives "2026-03-02
    // 10:58:00".
    added.push_back(add(fmt::format("2026-03-{:02} 10:{:02}:00", 1 + i / 30, i % 30 * 2)));
  }
  // Two sends in the same second are ordered by id.
  const auto same_second = add("2026-03-02 10:58:00");
  // The expected full order: same_second, then the 60 rows newest first, 61 ids in all.
  const std::vector<std::int64_t> newest_first = [&] {
    std::vector<std::int64_t> v{same_second};
    for (auto it = added.rbegin(); it != added.rend(); ++it) v.push_back(*it);
    return v;
  }();

  const auto by_default = ok("ftp_sends_list");
  EXPECT_EQ(ids(by_default),
            std::vector<std::int64_t>(newest_first.begin(), newest_first.begin() + 50));
  EXPECT_EQ(ids(ok("ftp_sends_list", {{"limit", nullptr}})), ids(by_default));
  EXPECT_EQ(ids(ok("ftp_sends_list", {{"limit", -1}})), newest_first);
  EXPECT_EQ(ids(ok("ftp_sends_list", {{"limit", 3}})),
            std::vector<std::int64_t>(newest_first.begin(), newest_first.begin() + 3));
  EXPECT_EQ(ok("ftp_sends_list", {{"limit", 0}}), ipc::Json::array());

  // Every column, in column order, the JSON columns as text.
  const auto row = ok("ftp_sends_get", {{"id", added[0]}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "destination_id", "destination_name", "destination_host", "file_count",
                      "success_count", "failure_count", "total_bytes", "status", "error",
                      "file_paths_json", "outcomes_json", "started_at", "finished_at"}));
  // add() never sets a destination, so the column is null. file_paths_json shows its default of
  // "[]".
  EXPECT_EQ(row["destination_id"], nullptr);
  EXPECT_EQ(row["outcomes_json"], "[]");
  EXPECT_EQ(row["file_paths_json"], "[]");
  EXPECT_EQ(row["started_at"], "2026-03-01 10:00:00");
  // An unknown id gives null, not an error.
  EXPECT_EQ(ok("ftp_sends_get", {{"id", 999999}}), nullptr);
}

// Bounds are compared with the stored start time as text and are inclusive at both ends. Either
// bound may be missing or null.
TEST_F(SendLog, RangesCompareTheStoredTextInclusively) {
  const auto a = add("2026-03-01 23:59:59");
  const auto b = add("2026-03-02 00:00:00");
  const auto c = add("2026-03-02 12:30:00");
  const auto d = add("2026-03-03 08:00:00");
  using Ids = std::vector<std::int64_t>;
  // For example, "2026-03-02" < "2026-03-02 00:00:00" as text, so a bare date used as an upper
  // bound excludes its whole day.
  struct Case {
    ipc::Json args;
    Ids want;
  } cases[] = {
      {ipc::Json::object(), {a, b, c, d}},
      {{{"fromIso", nullptr}, {"toIso", nullptr}}, {a, b, c, d}},
      {{{"fromIso", "2026-03-02 00:00:00"}, {"toIso", "2026-03-02 12:30:00"}}, {b, c}},
      {{{"fromIso", "2026-03-02 12:30:00"}}, {c, d}},
      {{{"toIso", "2026-03-01 23:59:59"}}, {a}},
      // A date alone as upper bound sorts before every time of that day.
      {{{"fromIso", "2026-03-02"}, {"toIso", "2026-03-02"}}, {}},
      {{{"fromIso", "2026-03-02"}, {"toIso", "2026-03-03"}}, {b, c}},
      // "T" sorts after " ": an ISO lower bound skips the rest of its day, "Z" changes
      // nothing more.
      {{{"fromIso", "2026-03-02T00:00:00Z"}}, {d}},
      {{{"toIso", "2026-03-02T23:59:59Z"}}, {a, b, c}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(ids(ok("ftp_sends_list_by_range", k.args)), k.want) << k.args;
  }
}

// ftp_sent_status maps each requested path to every send whose outcomes list it with "ok": true,
// newest first. Paths never delivered are left out.
TEST_F(SendLog, SentStatusListsEachSuccessfulDeliveryNewestFirst) {
  // a.jpg succeeded and b.jpg failed, so this row counts only for a.jpg.
  add("2026-03-01 09:00:00", "Club",
      "[" + outcome("/p/a.jpg", true) + "," + outcome("/p/b.jpg", false) + "]");
  add("2026-03-02 09:00:00", "League", "[" + outcome("/p/a.jpg", true) + "]",
      "2026-03-02 09:05:00");
  add("2026-03-03 09:00:00", "Club", "[]");
  // Invalid JSON, an outcome without "ok", and empty text: none of these rows adds a delivery.
  add("2026-03-04 09:00:00", "Club", "not json");
  add("2026-03-05 09:00:00", "Club", R"([{"source_path":"/p/b.jpg"}])");  // no "ok"
  add("2026-03-06 09:00:00", "Club", "");
  add("2026-03-07 09:00:00", "Press", "[" + outcome("/p/c.jpg", true) + "]");
  {
    // A send under way: no finish time yet.
    auto w = db().writer();
    w->exec(
        "INSERT INTO ftp_sends (destination_name, destination_host, started_at, "
        "outcomes_json) VALUES ('Live', 'h', '2026-03-08 09:00:00', '" +
        std::string(R"([{"source_path":"/p/c.jpg","ok":true}])") + "')");
  }

  const auto got = ok("ftp_sent_status", {{"paths", {"/p/a.jpg", "/p/b.jpg", "/p/c.jpg", "/x"}}});
  // b.jpg and /x have no successful outcome and get no key. The running 'Live' row counts with a
  // null finish time and, as the newest start, comes first.
  EXPECT_EQ(got,
            (ipc::Json{{"/p/c.jpg",
                        {{{"destination", "Live"}, {"finished_at", nullptr}},
                         {{"destination", "Press"}, {"finished_at", "2026-03-07 09:00:00"}}}},
                       {"/p/a.jpg",
                        {{{"destination", "League"}, {"finished_at", "2026-03-02 09:05:00"}},
                         {{"destination", "Club"}, {"finished_at", "2026-03-01 09:00:00"}}}}}));
  // No paths gives an empty object.
  EXPECT_EQ(ok("ftp_sent_status", {{"paths", ipc::Json::array()}}), ipc::Json::object());
}

// Rows still 'running' when the process died are marked failed when the command-line binary next
// starts. Finished rows are left alone.
TEST(SendLogStartUp, RowsLeftRunningByAKilledProcessAreFailedAtTheNextStart) {
  TempDir home;
  // The first run creates and migrates the database under this home folder, at the path read next.
  const auto first = invoke_cli(home.path(), "ftp_sends_list", "{}");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto db_file = home / ".local/share/com.morvane.tessary/morvane-local.db";
  {
    // A separate connection, closed at the end of this scope before the binary runs again.
    SQLite::Database db(db_file.string(), SQLite::OPEN_READWRITE);
    db.exec(
        "INSERT INTO ftp_sends (destination_name, destination_host, file_count, status) "
        "VALUES ('Club', 'h', 3, 'running')");
    db.exec(
        "INSERT INTO ftp_sends (destination_name, destination_host, file_count, "
        "success_count, status, error, finished_at) VALUES ('Club', 'h', 2, 2, 'success', "
        "NULL, '2026-01-01 00:00:00')");
  }
  const auto next = invoke_cli(home.path(), "ftp_sends_list", R"({"limit":-1})");
  ASSERT_EQ(next.exit_code, 0) << next.err;
  const auto rows = ipc::Json::parse(next.out);
  ASSERT_EQ(rows.size(), 2u) << next.out;
  for (const auto& r : rows) {
    // The first insert into ftp_sends, the 'running' row. Its failure_count becomes its file_count
    // of 3, and it gets an error and a finish time.
    if (r["id"] == 1) {
      EXPECT_EQ(r["status"], "failed");
      EXPECT_EQ(r["error"], "send interrupted: the application ended before it finished");
      EXPECT_EQ(r["failure_count"], 3);
      EXPECT_TRUE(r["finished_at"].is_string());
    } else {
      EXPECT_EQ(r["status"], "success");
      EXPECT_EQ(r["error"], nullptr);
      EXPECT_EQ(r["finished_at"], "2026-01-01 00:00:00");
    }
  }
}

}  // namespace
}  // namespace tessary::testing
