// Manual tagging commands: processing_set_photo_subjects, processing_set_photo_subjects_bulk,
// processing_list_photo_subjects, processing_archive_for_subject. The set commands hold the
// writer across the replace and the status update (the bulk command across all its photos),
// so nobody sees a photo between its old subjects and its new ones.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_processing_tagging_commands(CommandTable& table);

}  // namespace tessary
