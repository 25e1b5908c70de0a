// Review action commands on one face: processing_confirm_face, processing_reject_face,
// processing_reassign_face, processing_promote_face_as_reference. Each body runs on the
// command's worker (processing/review_actions.h).
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_processing_face_commands(CommandTable& table);

}  // namespace tessary
