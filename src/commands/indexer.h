// The photo index commands: `index_promote_root` {rootPath}, `index_one` {filePath},
// `index_remove_path` {filePath}, `index_status`, `index_folder` {root, recursive} and
// `search_index` {query}. They run on the worker thread of their call (ExifTool included)
// and use the writer connection for every statement.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_indexer_commands(CommandTable& table);

}  // namespace tessary
