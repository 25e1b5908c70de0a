// Subjects CSV commands: subjects_export_csv (the subjects chosen under the writer
// connection, the text built on the blocking pool, the file written under a temporary name
// and renamed), subjects_import_csv_preview and subjects_import_csv_apply (each reading the
// file anew and holding the writer only for their database steps).
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_subjects_csv_commands(CommandTable& table);

}  // namespace tessary
