/*
 * Registers the code-set subscription commands. Lookups built by ids_of return the ids linked to a
 * roster, a template or a set. Replacements built by replace_children_of overwrite a roster's or
 * template's whole list from its "setIds" argument. Each lookup reads its id argument, takes the
 * pool's writer connection and returns the list function's ids as a JSON array.
 */
#include "commands/code_set_assignments.h"

#include <cstdint>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "commands/child_lists.h"
#include "db/pool.h"
#include "rosters/subscriptions.h"

namespace tessary {
namespace {

using IdList = std::vector<std::int64_t> (*)(SQLite::Database&, std::int64_t);

// The ids `list` gives for the id under `key`, as a JSON array of integers.
CommandBody ids_of(const char* key, IdList list) {
  // The lambda captures the key pointer and the function pointer by value, so the key text must
  // outlive the command table; the string literals passed below do.
  return [key, list](const Call& c) -> ipc::Json {
    db::DbPool& pool = c.db();
    // The id is decoded before the writer is taken, so a missing or mistyped argument fails
    // without holding the connection.
    const auto id = c.args.get<std::int64_t>(key);
    auto w = pool.writer();
    return list(*w, id);
  };
}

}  // namespace

void register_code_set_assignment_commands(CommandTable& table) {
  table.add("roster_code_set_assignments_for_roster",
            ids_of("rosterId", rosters::roster_code_set_ids));
  table.add("roster_code_set_assignments_replace_for_roster",
            replace_children_of("rosterId", "setIds", rosters::replace_roster_code_sets));
  table.add("code_set_assignments_for_template",
            ids_of("templateId", rosters::template_code_set_ids));
  table.add("code_set_assignments_replace_for_template",
            replace_children_of("templateId", "setIds", rosters::replace_template_code_sets));
  // The reverse lookup: for a set id, the templates subscribed to it, listed through the same
  // ids_of helper under the key "setId".
  table.add("code_set_assignments_for_set", ids_of("setId", rosters::templates_subscribed_to));
}

}  // namespace tessary
