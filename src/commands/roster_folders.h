// Commands on the folders that rosters and default templates are tied to:
// folder_template_default_list, folder_template_default_get, folder_template_default_upsert,
// folder_template_default_delete, folder_template_default_effective, roster_binding_get,
// roster_binding_list, roster_binding_upsert, roster_binding_delete,
// roster_effective_for_folder. Each runs on the writer connection, reads included; the two
// walks lock it once per folder they look up.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_roster_folder_commands(CommandTable& table);

}  // namespace tessary
