// Subject commands: subjects_list_by_org, subjects_count, subjects_get, subjects_create,
// subjects_update, subjects_delete, subjects_delete_bulk. Each holds the writer connection
// for all its statements, reads included.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_subjects_commands(CommandTable& table);

}  // namespace tessary
