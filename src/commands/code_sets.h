// Commands on code sets and their rows: code_sets_list, code_sets_get, code_sets_create,
// code_sets_update, code_sets_delete, code_set_rows_list, code_set_rows_replace. Each runs
// on the writer connection, reads included; the row replace decodes every element before it
// takes the lock and keeps the lock for its whole transaction.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_code_set_commands(CommandTable& table);

}  // namespace tessary
