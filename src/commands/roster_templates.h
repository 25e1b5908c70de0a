// Commands on roster templates: roster_templates_list, roster_templates_get,
// roster_templates_create, roster_templates_update, roster_templates_delete. Each runs one
// statement on the writer connection, reads included.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_roster_template_commands(CommandTable& table);

}  // namespace tessary
