// Reference face and thumbnail maintenance: processing_list_subject_embeddings,
// processing_delete_subject_embedding, processing_subject_embedding_counts,
// processing_subject_embedding_count, processing_enroll_existing_thumbnails (the embedding
// heal of one organization) and processing_backfill_thumbnails. Bodies run on the
// command's worker; enrolment and back-fill take the writer only for their own steps.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_processing_reference_commands(CommandTable& table);

}  // namespace tessary
