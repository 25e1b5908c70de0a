// File commands of the file browser and the transfer: `files_transfer`, `files_ingest`,
// `files_ingest_check`, `files_rename_batch` and `files_move_to_trash` (see jobs/transfer.h
// and jobs/file_ops.h). Each works through its paths one after another on the blocking
// pool, so a long transfer holds no command worker.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_file_ops_commands(CommandTable& table);

}  // namespace tessary
