// DbPool and the migration runner on real SQLite files, with script lists of the tests.
#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/error.h"
#include "db/migrate.h"
#include "db_fixture.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

using namespace std::chrono_literals;

// Each script fails when run a second time (CREATE TABLE without IF NOT EXISTS), so a
// script that runs again shows as an error.
constexpr std::string_view kScripts[] = {
    "CREATE TABLE a (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO a (v) VALUES ('one');",
    "CREATE TABLE b (id INTEGER PRIMARY KEY); INSERT INTO a (v) VALUES ('two');",
    "CREATE TABLE c (id INTEGER PRIMARY KEY); INSERT INTO a (v) VALUES ('three');",
};

// Views the first n entries of kScripts, so a test can bring a file to version n and later reopen
// it with more scripts; the span points into the static array and stays valid for the whole test.
std::span<const std::string_view> first(std::size_t n) {
  return std::span(kScripts).first(n);
}

// The two missing parent folders must be created by open. The user version and the three rows of a
// both show that every script ran once.
TEST(DbPoolOpen, NewFileReachesTheScriptCountWithItsSettings) {
  TempDir dir;
  const auto path = dir / "nested" / "deeper" / "app.db";
  auto pool = db::DbPool::open(path, first(3));
  auto w = pool->writer();
  EXPECT_EQ(db::user_version(*w), 3);
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM a"), 3);
  EXPECT_EQ(w->execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(scalar(*w, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(scalar(*w, "PRAGMA foreign_keys"), 1);
  // The pool's busy timeout must be the constant the pool exports, read back from the writer's
  // connection.
  EXPECT_EQ(scalar(*w, "PRAGMA busy_timeout"), db::kBusyTimeoutMs);
}

// Script 1 has no IF NOT EXISTS, so if the second open ran it again the open would throw. The rows
// one, two, three in id order show that scripts 2 and 3 ran after script 1.
TEST(DbPoolOpen, PartialFileRunsOnlyThePendingScripts) {
  TempDir dir;
  const auto path = dir / "app.db";
  // The returned pool pointer is dropped at the end of this statement, before the file is opened
  // again.
  db::DbPool::open(path, first(1));
  auto pool = db::DbPool::open(path, first(3));
  auto w = pool->writer();
  EXPECT_EQ(db::user_version(*w), 3);
  EXPECT_EQ(column(*w, "SELECT v FROM a ORDER BY id"),
            (std::vector<std::string>{"one", "two", "three"}));
  // Up to date: opening again runs nothing (a re-run script would fail).
  EXPECT_NO_THROW(db::DbPool::open(path, first(3)));
}

// The file is made by a plain connection and stamped with user_version 4, one above the three
// known scripts.
TEST(DbPoolOpen, NewerFileIsRefusedAndLeftByteForByteUntouched) {
  TempDir dir;
  const auto path = dir / "app.db";
  {
    auto conn = raw_connection(path);
    conn.exec("CREATE TABLE z (x); INSERT INTO z VALUES (1); PRAGMA user_version = 4;");
  }
  // Taken after the closing brace has closed the plain connection, so the snapshot holds
  // everything that connection wrote.
  const std::string before = file_bytes(path);
  try {
    db::DbPool::open(path, first(3));
    FAIL() << "a newer file was opened";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(),
              "database schema version 4 is higher than the latest migration this program "
              "knows (3)");
  }
  EXPECT_EQ(file_bytes(path), before);
  // A -wal file would mean WAL journaling had been switched on; its absence shows the refusal came
  // before any setting was applied.
  EXPECT_FALSE(std::filesystem::exists(dir / "app.db-wal"));
}

// At version 1, scripts 2 and 3 are pending, and the third fails only at its INSERT, after its
// CREATE TABLE c has run.
TEST(DbPoolOpen, FailingScriptRollsBackEveryPendingScript) {
  TempDir dir;
  const auto path = dir / "app.db";
  db::DbPool::open(path, first(1));
  const std::string_view scripts[] = {
      kScripts[0],
      kScripts[1],
      "CREATE TABLE c (id INTEGER PRIMARY KEY); INSERT INTO nowhere VALUES (1);",
  };
  try {
    db::DbPool::open(path, scripts);
    FAIL() << "the failing script was not reported";
  } catch (const Error& e) {
    // message() carries the 1-based number of the failing script, while full() adds the script
    // text and SQLite's error.
    EXPECT_EQ(e.message(), "migration 3 failed");
    EXPECT_NE(e.full().find("INSERT INTO nowhere"), std::string::npos) << e.full();
    EXPECT_NE(e.full().find("no such table: nowhere"), std::string::npos) << e.full();
  }
  // The file is inspected with a plain connection after the failed open, so the pool plays no part
  // in what is seen.
  auto conn = raw_connection(path);
  EXPECT_EQ(db::user_version(conn), 1);
  EXPECT_EQ(table_names(conn), std::vector<std::string>{"a"});
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM a"), 1);
}

// Children 7 and 9 point at parents 2 and 3, which do not exist. Child 1 points at parent 1 and is
// valid.
TEST(DbPoolOpen, ForeignKeyViolationIsListedAfterTheMigrationsCommit) {
  TempDir dir;
  const auto path = dir / "app.db";
  const std::string_view scripts[] = {
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (id INTEGER PRIMARY KEY, p INTEGER REFERENCES parent(id));"
      "INSERT INTO parent (id) VALUES (1);"
      "INSERT INTO child (id, p) VALUES (1, 1), (7, 2), (9, 3);",
  };
  try {
    db::DbPool::open(path, scripts);
    FAIL() << "the violation was not reported";
  } catch (const Error& e) {
    // Each tuple is a row of foreign_key_check: table, rowid, parent table and the foreign key's
    // index; child 1 is not listed.
    EXPECT_EQ(e.full(), R"(foreign_key_check failed after migrations: [("child", 7, "parent", 0), )"
                        R"(("child", 9, "parent", 0)])");
  }
  auto conn = raw_connection(path);
  EXPECT_EQ(db::user_version(conn), 1);  // the migrations stay committed
}

// A regular file named blocker sits where a folder would have to be created.
TEST(DbPoolOpen, ParentThatIsAFileIsReported) {
  TempDir dir;
  { std::ofstream(dir / "blocker") << "x"; }
  try {
    db::DbPool::open(dir / "blocker" / "app.db", first(1));
    FAIL();
  } catch (const Error& e) {
    // The error names the folder that could not be created, not the database file inside it.
    EXPECT_EQ(e.message(), "creating " + (dir / "blocker").string());
  }
}

// Opened without a script list, the pool carries the application schema. Deleting the organization
// has to cascade two levels, to subjects and then to their face_embeddings, and foreign keys must
// be enforced on the writer.
TEST(DbPoolOpen, DeletesCascadeOnTheWriterAfterOpen) {
  TempDir dir;
  auto pool = db::DbPool::open(dir / "app.db");
  auto w = pool->writer();
  w->exec(
      "INSERT INTO organizations (id, name) VALUES (1, 'North High');"
      "INSERT INTO subjects (id, external_id, display_name, organization_id) "
      "  VALUES (10, 'S1', 'Ada', 1);"
      "INSERT INTO face_embeddings (subject_id, embedding) VALUES (10, zeroblob(2048));");
  w->exec("DELETE FROM organizations WHERE id = 1");
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM subjects"), 0);
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM face_embeddings"), 0);
}

// Four reads hold readers 0..3; a fifth waits for reader 0 and for no other reader.
TEST(DbPoolRead, FifthConcurrentReadWaitsForReaderZero) {
  TempDir dir;
  auto pool = db::DbPool::open(dir / "app.db", first(1));

  // The test fulfils release[i] to let read i finish. Each read waits on its shared future
  // released[i], which is fetched before its thread starts.
  std::promise<void> release[4];
  std::shared_future<void> released[4];
  std::vector<std::future<std::string>> holders;
  for (int i = 0; i < 4; ++i) {
    released[i] = release[i].get_future().share();
    // entered is moved into the read. Waiting on it makes the four reads start strictly one after
    // the other.
    std::promise<void> entered;
    auto in = entered.get_future();
    holders.push_back(
        std::async(std::launch::async, [&, i, entered = std::move(entered)]() mutable {
          return pool->read([&](SQLite::Database& conn) {
            entered.set_value();
            released[i].wait();
            return conn.execAndGet("SELECT v FROM a").getString();
          });
        }));
    // Started one after the other, the i-th read holds reader i.
    ASSERT_EQ(in.wait_for(10s), std::future_status::ready);
  }

  // Atomic because the fifth read's thread writes it while the test thread reads it.
  std::atomic<bool> fifth_ran{false};
  auto fifth = std::async(std::launch::async, [&] {
    return pool->read([&](SQLite::Database& conn) {
      fifth_ran = true;
      return conn.execAndGet("SELECT count(*) FROM a").getInt();
    });
  });
  // With all four readers held, the fifth read has to be waiting, not failing or running.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fifth_ran);
  for (int i = 1; i < 4; ++i) release[i].set_value();
  // get() waits until reads 1 to 3 have returned, so their readers are free before the second
  // sleep.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(holders[static_cast<size_t>(i)].get(), "one");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fifth_ran) << "the fifth read took a reader other than reader 0";
  release[0].set_value();
  EXPECT_EQ(holders[0].get(), "one");
  ASSERT_EQ(fifth.wait_for(10s), std::future_status::ready);
  // The count is 1 because only the first script, with its single row, ran on this file.
  EXPECT_EQ(fifth.get(), 1);
}

TEST(DbPoolRead, ReadersSeeCommittedDataAndCannotWrite) {
  TempDir dir;
  auto pool = db::DbPool::open(dir / "app.db", first(1));
  {
    auto w = pool->writer();
    // The BEGIN leaves the writer's transaction open; the COMMIT inside the same scope ends it
    // before the writer handle is given back.
    w->exec("BEGIN; INSERT INTO a (v) VALUES ('pending');");
    // WAL: a reader sees the last committed state while the writer's transaction is open.
    EXPECT_EQ(pool->read([](SQLite::Database& c) { return scalar(c, "SELECT count(*) FROM a"); }),
              1);
    w->exec("COMMIT");
  }
  EXPECT_EQ(pool->read([](SQLite::Database& c) { return scalar(c, "SELECT count(*) FROM a"); }), 2);
  // A reader connection refuses the DELETE with SQLite::Exception.
  EXPECT_THROW(pool->read([](SQLite::Database& c) { return c.exec("DELETE FROM a"); }),
               SQLite::Exception);
}

}  // namespace
}  // namespace tessary::testing
