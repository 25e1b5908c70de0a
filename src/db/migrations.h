// The application's schema: its migration scripts in order, migration 1 first. The
// number of scripts is the schema version of this program. A file at version n has had
// exactly scripts 1..n applied, so a script never changes once released; a change to the
// schema is a new script at the end.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace tessary::db {

std::span<const std::string_view> schema_migrations();

// The scripts by group, in order (one file each).
void append_core_migrations(std::vector<std::string_view>& out);    // 1-11
void append_roster_migrations(std::vector<std::string_view>& out);  // 12-21
void append_late_migrations(std::vector<std::string_view>& out);    // 22-42

}  // namespace tessary::db
