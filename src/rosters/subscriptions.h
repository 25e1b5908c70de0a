// Code-set subscriptions: the ordered list of whole code sets a roster or a roster template
// subscribes to.
//
// A roster's list and its template's list are separate tables, and each function reads or
// writes exactly one of them; nothing here works out which list applies to a roster. A
// list is only ever replaced whole (rosters/replace_all.h), each set id stored with its
// 0-based position, so reading it back gives the order it was written in. A list holds a
// set at most once; a repeated id, an id with no code set, or a non-empty list for a
// missing roster or template fails with SQLite's own text and the list stays as it was.
//
// Each function runs on the connection it is given while the caller holds the writer lock
// (for a replace, across its whole transaction). Deleting a roster, template or code set
// takes its subscriptions with it through the tables' foreign keys.
#pragma once

#include <cstdint>
#include <vector>

#include <SQLiteCpp/Database.h>

namespace tessary::rosters {

// The set ids of a roster's or template's list, in list order; empty for an unknown id.
std::vector<std::int64_t> roster_code_set_ids(SQLite::Database& conn, std::int64_t roster_id);
std::vector<std::int64_t> template_code_set_ids(SQLite::Database& conn, std::int64_t template_id);

void replace_roster_code_sets(SQLite::Database& conn, std::int64_t roster_id,
                              const std::vector<std::int64_t>& set_ids);
void replace_template_code_sets(SQLite::Database& conn, std::int64_t template_id,
                                const std::vector<std::int64_t>& set_ids);

// The templates that subscribe to the set, by id ascending; rosters are not included.
std::vector<std::int64_t> templates_subscribed_to(SQLite::Database& conn, std::int64_t set_id);

}  // namespace tessary::rosters
