// Helpers shared by the database tests: real SQLite files in a private temp folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/migrations.h"
#include "db/pool.h"

namespace tessary::testing {

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A plain connection outside any pool (to build fixtures and inspect files).
inline SQLite::Database raw_connection(const std::filesystem::path& p) {
  return SQLite::Database(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
}

inline std::int64_t scalar(SQLite::Database& conn, const std::string& sql) {
  return conn.execAndGet(sql).getInt64();
}

// One text column of every row of `sql`, NULL as "<null>".
inline std::vector<std::string> column(SQLite::Database& conn, const std::string& sql) {
  SQLite::Statement q(conn, sql);
  std::vector<std::string> out;
  while (q.executeStep()) {
    out.push_back(q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString());
  }
  return out;
}

inline std::vector<std::string> table_names(SQLite::Database& conn) {
  return column(conn,
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                "ORDER BY name");
}

inline bool has_table(SQLite::Database& conn, const std::string& name) {
  return scalar(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" +
                          name + "'") == 1;
}

// The database at `path` migrated by the application's first `version` scripts.
inline std::shared_ptr<db::DbPool> open_at_version(const std::filesystem::path& path,
                                                   std::size_t version) {
  return db::DbPool::open(path, db::schema_migrations().first(version));
}

}  // namespace tessary::testing
