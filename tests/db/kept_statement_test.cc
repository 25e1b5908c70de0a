// Statements kept on a connection between uses: found again, left holding nothing, and
// finalized with the pool.
#include "db/kept_statement.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/Exception.h>

#include "db_fixture.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

constexpr std::string_view kScripts[] = {
    "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
    "INSERT INTO t (v) VALUES ('one'), ('two'), ('three');",
};
constexpr std::string_view kQuery = "SELECT v FROM t WHERE id >= ?1 ORDER BY id";

std::vector<std::string> rows(sqlite3_stmt* s) {
  std::vector<std::string> out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  }
  return out;
}

TEST(KeptStatement, IsFoundAgainAndLeftWithoutTransactionOrBindings) {
  TempDir dir;
  auto pool = db::DbPool::open(dir / "app.db", kScripts);
  auto w = pool->writer();
  SQLite::Database& conn = *w;  // any connection of the pool behaves alike

  sqlite3_stmt* first = nullptr;
  {
    db::KeptStatement q(conn, kQuery);
    first = q.get();
    std::string from = "2";
    sqlite3_bind_text(q.get(), 1, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(q.get()), SQLITE_ROW);  // left in the middle of its rows
  }
  EXPECT_EQ(sqlite3_stmt_busy(first), 0);
  {
    db::KeptStatement q(conn, kQuery);
    EXPECT_EQ(q.get(), first);
    // The binding of the last use is gone with the string it pointed into.
    EXPECT_EQ(rows(q.get()), std::vector<std::string>{});
    sqlite3_reset(q.get());
    sqlite3_bind_int64(q.get(), 1, 2);
    EXPECT_EQ(rows(q.get()), (std::vector<std::string>{"two", "three"}));
  }
  {
    db::KeptStatement other(conn, "SELECT count(*) FROM t");
    EXPECT_NE(other.get(), first);
  }

  // While a use is stepping, a nested use of the same text gets a statement of its own.
  {
    db::KeptStatement outer(conn, kQuery);
    sqlite3_bind_int64(outer.get(), 1, 1);
    ASSERT_EQ(sqlite3_step(outer.get()), SQLITE_ROW);
    db::KeptStatement inner(conn, kQuery);
    EXPECT_NE(inner.get(), outer.get());
    sqlite3_bind_int64(inner.get(), 1, 3);
    EXPECT_EQ(rows(inner.get()), std::vector<std::string>{"three"});
    ASSERT_EQ(sqlite3_step(outer.get()), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(outer.get(), 0)), "two");
  }
  int kept = 0;
  for (auto* s = sqlite3_next_stmt(conn.getHandle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn.getHandle(), s)) {
    ++kept;
  }
  EXPECT_EQ(kept, 2);  // the query and the count, nothing per use
}

TEST(KeptStatement, FollowsSchemaChangesAndReportsWhatNoLongerCompiles) {
  TempDir dir;
  auto pool = db::DbPool::open(dir / "app.db", kScripts);
  auto read_all = [&] {
    return pool->read([&](SQLite::Database& conn) {
      db::KeptStatement q(conn, kQuery);
      sqlite3_bind_int64(q.get(), 1, 1);
      std::vector<std::string> out;
      while (true) {
        int rc = sqlite3_step(q.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) throw SQLite::Exception(conn.getHandle(), rc);
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0)));
      }
      return out;
    });
  };
  ASSERT_EQ(read_all().size(), 3u);
  pool->writer()->exec(
      "DROP TABLE t; CREATE TABLE t (v TEXT, id INTEGER PRIMARY KEY);"
      "INSERT INTO t (id, v) VALUES (7, 'seven')");
  EXPECT_EQ(read_all(), std::vector<std::string>{"seven"});
  pool->writer()->exec("DROP TABLE t; CREATE TABLE t (id INTEGER PRIMARY KEY)");
  try {
    read_all();
    FAIL() << "no error";
  } catch (const SQLite::Exception& e) {
    EXPECT_STREQ(e.what(), "no such column: v");
  }
}

// The reader must not keep a snapshot after the use: a full checkpoint would wait for it.
TEST(KeptStatement, ReaderHoldsNoSnapshotAfterAnInterruptedUse) {
  TempDir dir;
  auto pool = db::DbPool::open(dir / "app.db", kScripts);
  EXPECT_THROW(pool->read([&](SQLite::Database& conn) -> int {
    db::KeptStatement q(conn, kQuery);
    sqlite3_bind_int64(q.get(), 1, 1);
    sqlite3_step(q.get());
    throw std::runtime_error("stop half-way");
  }),
               std::runtime_error);
  auto w = pool->writer();
  w->exec("INSERT INTO t (v) VALUES ('four')");
  SQLite::Statement ckpt(*w, "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(ckpt.executeStep());
  EXPECT_EQ(ckpt.getColumn(0).getInt(), 0);  // not blocked by a reader
}

}  // namespace
}  // namespace tessary::testing
