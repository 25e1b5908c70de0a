// The replace of all children of a parent, where the transaction ends other than by a
// plain failing insert: a COMMIT that fails, a statement after which SQLite has already
// rolled back, and a process killed in the middle of a replace.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "ipc/payload.h"
#include "platform/process.h"
#include "rosters/replace_all.h"
#include "support/cli.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// A parent table and a child table whose `ref` column is checked only at COMMIT.
class ReplaceAllFixture : public ::testing::Test {
 protected:
  ReplaceAllFixture()
      : conn_((dir_ / "small.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
    conn_.exec(
        "PRAGMA foreign_keys = ON;"
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (id INTEGER PRIMARY KEY AUTOINCREMENT,"
        "  parent_id INTEGER NOT NULL REFERENCES parent(id),"
        "  ref INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED,"
        "  label TEXT NOT NULL);"
        "INSERT INTO parent (id) VALUES (1), (2);"
        "INSERT INTO child (parent_id, ref, label) VALUES (1, 2, 'old a'), (1, 2, 'old b');");
  }

  // Replaces the children of parent 1 with one child per (ref, label).
  void replace(const std::vector<std::pair<std::int64_t, std::string>>& items) {
    rosters::replace_children(conn_,
                              {"DELETE FROM child WHERE parent_id = ?1",
                               "INSERT INTO child (parent_id, ref, label) VALUES (?1, ?2, ?3)"},
                              1, items.size(), [&items](SQLite::Statement& q, std::size_t i) {
                                q.bind(2, items[i].first);
                                q.bind(3, items[i].second);
                                return true;
                              });
  }

  std::vector<std::string> children() {
    SQLite::Statement q(conn_, "SELECT id || ' ' || label FROM child ORDER BY id");
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }

  std::string failure(const std::vector<std::pair<std::int64_t, std::string>>& items) {
    try {
      replace(items);
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "the replace went through";
    return "";
  }

  bool in_transaction() { return sqlite3_get_autocommit(conn_.getHandle()) == 0; }

  TempDir dir_;
  SQLite::Database conn_;
};

TEST_F(ReplaceAllFixture, AFailedCommitIsReportedWithItsTextAndChangesNothing) {
  const auto before = children();
  // Every insert passes; the dangling `ref` fails the COMMIT, which leaves the transaction
  // open for the rollback.
  EXPECT_EQ(failure({{2, "new a"}, {99, "new b"}}), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(children(), before);

  replace({{2, "new c"}});  // the connection takes the next transaction
  ASSERT_EQ(children().size(), 1u);
  EXPECT_EQ(children()[0].substr(children()[0].find(' ') + 1), "new c");
}

TEST_F(ReplaceAllFixture, AStatementAfterWhichSqliteRolledBackIsReportedWithItsOwnText) {
  // SQLite ends the transaction itself here: a ROLLBACK issued after it would fail with
  // "cannot rollback - no transaction is active" and hide the real cause.
  conn_.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON child WHEN NEW.label = 'bad' "
      "BEGIN SELECT RAISE(ROLLBACK, 'label refused'); END;");
  const auto before = children();
  EXPECT_EQ(failure({{2, "fine"}, {2, "bad"}}), "label refused");
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(children(), before);
}

TEST_F(ReplaceAllFixture, AnEmptyListRemovesEveryChildAndSkippedElementsAreNotInserted) {
  rosters::replace_children(conn_,
                            {"DELETE FROM child WHERE parent_id = ?1",
                             "INSERT INTO child (parent_id, label) VALUES (?1, ?2)"},
                            1, 3, [](SQLite::Statement& q, std::size_t i) {
                              if (i == 1) return false;
                              q.bind(2, "kept " + std::to_string(i));
                              return true;
                            });
  ASSERT_EQ(children().size(), 2u);
  EXPECT_NE(children()[1].find("kept 2"), std::string::npos);
  replace({});
  EXPECT_EQ(children(), std::vector<std::string>{});
  EXPECT_FALSE(in_transaction());
}

// --- a tessary-cli process killed while its replace is in flight ---

ipc::Json cli_ok(const TempDir& home, const std::string& name, const ipc::Json& args) {
  auto r = invoke_cli(home.path(), name, args.dump(), "off");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0 ? ipc::Json::parse(r.out) : ipc::Json();
}

ipc::Json rows_named(const std::string& stem, int n) {
  ipc::Json rows = ipc::Json::array();
  for (int i = 0; i < n; ++i) {
    rows.push_back({{"shortcode", stem + std::to_string(i)},
                    {"full_name", "Player " + std::to_string(i)},
                    {"team", "Team"},
                    {"prefix", ""},
                    {"suffix", ""},
                    {"sort_index", i}});
  }
  return rows;
}

fs::path database_under(const fs::path& home) {
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    if (e.path().filename() == "morvane-local.db") return e.path();
  }
  return {};
}

// Whether another connection holds the write lock of the file right now.
bool write_locked(SQLite::Database& probe) {
  const int rc = sqlite3_exec(probe.getHandle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    probe.exec("ROLLBACK");
    return false;
  }
  return rc == SQLITE_BUSY;
}

TEST(ReplaceKilled, TheRosterHoldsExactlyTheOldRowsOrExactlyTheNewOnes) {
  TempDir home;
  const auto roster = cli_ok(home, "rosters_create",
                             {{"input",
                               {{"name", "Game"},
                                {"teams_json", "[]"},
                                {"source_kind", "blank"},
                                {"auto_update", false}}}})
                          .get<std::int64_t>();
  cli_ok(home, "roster_rows_replace", {{"rosterId", roster}, {"rows", rows_named("old", 30)}});
  const auto db_path = database_under(home.path());
  ASSERT_FALSE(db_path.empty());

  auto listing = [&] {
    SQLite::Database conn(db_path.string(), SQLite::OPEN_READONLY);
    std::vector<std::string> out;
    SQLite::Statement q(conn,
                        "SELECT id || ' ' || shortcode FROM roster_rows WHERE roster_id = ?1 "
                        "ORDER BY id");
    q.bind(1, roster);
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  };
  const auto old_rows = listing();
  ASSERT_EQ(old_rows.size(), 30u);

  platform::ProcessOptions opts;
  opts.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessary-test-bus");
  opts.env.emplace_back("TESSARY_LOG", "off");
  auto child = platform::Child::spawn({cli_path(), "--home", home.path().string(), "serve"}, opts);
  // Everything the program does at start is behind it once it says it is ready.
  ASSERT_EQ(child.read_line(std::chrono::seconds(30)), std::string(R"({"ready":true})"));
  const pid_t pid = child.pid();

  const std::string request =
      ipc::Json{{"id", 1},
                {"cmd", "roster_rows_replace"},
                {"args", {{"rosterId", roster}, {"rows", rows_named("new", 10000)}}}}
          .dump() +
      "\n";
  auto done = std::async(std::launch::async,
                         [&] { return child.communicate(request, std::chrono::seconds(60)); });

  SQLite::Database probe(db_path.string(), SQLite::OPEN_READWRITE);
  probe.setBusyTimeout(0);
  bool killed = false;
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (write_locked(probe)) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
  }
  const auto result = done.get();
  ASSERT_TRUE(killed) << "the replace ended before it was seen in progress: " << result.out;
  EXPECT_EQ(result.term_signal, SIGKILL);
  EXPECT_EQ(result.out.find("\"ok\""), std::string::npos) << result.out;

  {
    SQLite::Database conn(db_path.string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(conn.execAndGet("PRAGMA integrity_check").getString(), "ok");
  }
  const auto after = listing();
  if (after.size() == old_rows.size()) {
    EXPECT_EQ(after, old_rows);
  } else {
    ASSERT_EQ(after.size(), 10000u);
    for (std::size_t i = 0; i < after.size(); ++i) {
      ASSERT_EQ(after[i].substr(after[i].find(' ') + 1), "new" + std::to_string(i));
    }
  }
  // The next process finds the file usable.
  EXPECT_EQ(cli_ok(home, "roster_rows_list", {{"rosterId", roster}}).size(), after.size());
}

}  // namespace
}  // namespace tessary::testing
