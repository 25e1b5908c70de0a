// Job commands: jobs_create, jobs_update, jobs_delete, jobs_get, jobs_list,
// jobs_list_by_org, jobs_for_source_folder. Each holds the writer connection for all of its
// statements, reads included.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_jobs_commands(CommandTable& table);

}  // namespace tessary
