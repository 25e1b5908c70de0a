// Ratings and colour labels of photo files: ratings_set_rating_batch,
// ratings_set_color_batch, ratings_get_batch, ratings_import_from_xmp (jobs/ratings.h).
// Each batch holds the writer lock for its one transaction; ExifTool runs on the blocking
// pool with no lock held, after the commit (sets) or before the lock (import).
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_ratings_commands(CommandTable& table);

}  // namespace tessary
