#include "db/migrate.h"

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"

namespace tessary::db {

int user_version(SQLite::Database& conn) {
  return conn.execAndGet("PRAGMA user_version").getInt();
}

void check_not_newer(int version, std::span<const std::string_view> migrations) {
  if (version > static_cast<int>(migrations.size())) {
    throw Error(fmt::format(
        "database schema version {} is higher than the latest migration this program knows ({})",
        version, migrations.size()));
  }
}

void run_migrations(SQLite::Database& conn, std::span<const std::string_view> migrations) {
  static const auto logger = log::target("tessary_desktop_lib::db");
  const int target = static_cast<int>(migrations.size());
  const int current = user_version(conn);
  check_not_newer(current, migrations);
  if (current == target) {
    logger->debug("no migration to run, db already up to date");
    return;
  }
  logger->debug("some migrations to run, target: {}, current: {}", target, current);

  // No script may begin or commit a transaction itself, because every pending script runs inside
  // this one.
  conn.exec("BEGIN DEFERRED");
  try {
    // Script n sits at index n - 1. For example, at version 40 with 42 scripts, n is 41 and then
    // 42, which reads indices 40 and 41.
    for (int n = current + 1; n <= target; ++n) {
      const std::string_view sql = migrations[static_cast<std::size_t>(n - 1)];
      try {
        conn.exec(std::string(sql));
      } catch (const std::exception& e) {
        throw Error::wrap(fmt::format("migration {} failed", n),
                          Error::wrap(fmt::format("running {}", sql), e));
      }
    }
    conn.exec(fmt::format("PRAGMA user_version = {}", target));
    conn.exec("COMMIT");
  } catch (...) {
    // A failed COMMIT may already have ended the transaction; then there is nothing to undo.
    conn.tryExec("ROLLBACK");
    throw;
  }
  logger->info("Database migrated to version {}", target);
}

}  // namespace tessary::db
