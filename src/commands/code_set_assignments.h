// Commands on code-set subscriptions: roster_code_set_assignments_for_roster,
// roster_code_set_assignments_replace_for_roster, code_set_assignments_for_template,
// code_set_assignments_replace_for_template, code_set_assignments_for_set. Each runs on the
// writer connection, reads included; a replace decodes its whole list before it takes the
// lock and keeps the lock for its whole transaction.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_code_set_assignment_commands(CommandTable& table);

}  // namespace tessary
