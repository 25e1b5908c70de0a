// The stamp template commands: token catalog, validation, the sets stored on a job, an
// organization and application-wide, and the set in force for a job or an organization
// with its level. They only touch the database (on the writer connection) and run on the
// command worker. The set commands store what `template_set_to_json` writes, without
// validating, and answer the set as stored.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_templates_commands(CommandTable& table);

}  // namespace tessary
