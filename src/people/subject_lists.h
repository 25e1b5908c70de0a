// The subject lists that follow an organization's categories: the subjects of one
// category or subcategory, those without a category, and the Person IDs that begin with a
// text. Whole subjects use the shared select list and mapping of people/subjects.h.
//
// Each runs one statement on a connection the caller holds and throws the database's own
// error unchanged; an id that names nothing gives an empty list or 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "people/subjects.h"

namespace tessary::people {

// The subjects filed under one category or subcategory, by display name (ASCII case
// folded); the id alone selects, whatever the organization.
std::vector<Subject> list_subjects_by_category(SQLite::Database& conn, std::int64_t category_id);
std::vector<Subject> list_subjects_by_subcategory(SQLite::Database& conn,
                                                  std::int64_t subcategory_id);

// Subjects without a category (whatever their subcategory), listed and counted alike.
std::vector<Subject> list_uncategorized_subjects(SQLite::Database& conn,
                                                 std::int64_t organization_id);
std::int64_t count_uncategorized_subjects(SQLite::Database& conn, std::int64_t organization_id);

// The organization's Person IDs matching `prefix` followed by "%" under SQLite's LIKE:
// "%" and "_" in the prefix act as wildcards and ASCII case is ignored. Byte order, one
// entry per subject (a shared Person ID comes as often as it is used).
std::vector<std::string> external_ids_with_prefix(SQLite::Database& conn,
                                                  std::int64_t organization_id,
                                                  const std::string& prefix);

}  // namespace tessary::people
