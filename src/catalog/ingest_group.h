// One photo group of an ingest turned into catalog rows and derivative files: the asset
// found or made by the content hash of the primary file, its people and keywords, one
// file instance per member, and the thumbnail and preview the asset still lacks.
//
// Runs on the ingest's worker threads, several groups at once; each database step holds
// the writer for that step alone. The asset and its file instances are written in one
// transaction, so no one ever sees an asset without files.
#pragma once

#include <string>
#include <vector>

#include "catalog/ingest.h"

namespace tessary::catalog {

enum class GroupOutcome { kFailed, kNewAsset, kExistingAsset };

// Appends its failures to the run's error lists itself: a hashing failure or any other
// failure of the group to `hash_errors`, a derivative that could not be made to
// `derivative_errors` (the group still succeeds then).
GroupOutcome ingest_group(IngestRun& run, const PhotoGroup& group,
                          const std::vector<std::string>& people,
                          const std::vector<std::string>& keywords);

}  // namespace tessary::catalog
