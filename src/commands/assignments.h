// Job assignment commands: assignments_list_for_job, assignments_create,
// assignments_create_bulk, assignments_update, assignments_delete. Each holds the writer
// connection for all its statements, reads included; the bulk create holds it from its
// BEGIN to the end of its COMMIT.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_assignments_commands(CommandTable& table);

}  // namespace tessary
