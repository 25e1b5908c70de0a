// Organization commands: organizations_list, organizations_get, organizations_create,
// organizations_update, organizations_delete. Each holds the writer connection for all its
// statements, reads included.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_organizations_commands(CommandTable& table);

}  // namespace tessary
