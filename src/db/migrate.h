// The schema migration runner.
//
// The schema is an ordered list of SQL scripts; SQLite's `user_version` holds how many of
// them a file has had applied. Running brings a file to the list's length: every pending
// script, and the new version, in one deferred transaction, so either all of them are
// stored or none is. A file whose version is above the list's length comes from a newer
// program and is refused without being touched.
#pragma once

#include <span>
#include <string_view>

#include <SQLiteCpp/Database.h>

namespace tessary::db {

// The file's `user_version`.
int user_version(SQLite::Database& conn);

// Throws tessary::Error when `version` is above the number of `migrations`.
void check_not_newer(int version, std::span<const std::string_view> migrations);

// Runs the pending scripts of `migrations` on `conn` (see above). Throws tessary::Error; the
// error of a failing script carries its number and SQL, and the transaction is rolled back.
void run_migrations(SQLite::Database& conn, std::span<const std::string_view> migrations);

}  // namespace tessary::db
