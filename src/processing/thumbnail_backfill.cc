/*
 * Fills in missing subject thumbnails. It selects every subject whose thumbnail_path is NULL or
 * empty, together with the image path of its newest face embedding, and then calls
 * make_subject_thumbnail for each one. Every outcome is tallied in the summary.
 */
#include "processing/thumbnail_backfill.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "db/columns.h"
#include "db/pool.h"
#include "processing/thumbnails.h"

namespace tessary::processing {
namespace {

struct BackfillCandidate {
  std::int64_t subject_id = 0;
  std::optional<std::string> newest_source;
};

// The correlated subquery yields NULL both for a subject with no embeddings and for a newest
// embedding whose path is NULL, so the two reach the loop alike.
std::vector<BackfillCandidate> subjects_without_thumbnail(SQLite::Database& conn) {
  SQLite::Statement q(conn,
                      "SELECT s.id, ( SELECT fe.source_image_path FROM face_embeddings fe WHERE "
                      "fe.subject_id = s.id ORDER BY fe.created_at DESC LIMIT 1 ) FROM subjects s "
                      "WHERE s.thumbnail_path IS NULL OR s.thumbnail_path = ''");
  std::vector<BackfillCandidate> out;
  while (q.executeStep()) out.push_back({db::column_i64(q, 0), db::column_opt_text(q, 1)});
  return out;
}

}  // namespace

ThumbnailBackfillSummary backfill_subject_thumbnails(const AppState& app, db::DbPool& pool) {
  std::vector<BackfillCandidate> candidates;
  {
    auto w = pool.writer();
    candidates = subjects_without_thumbnail(*w);
  }
  auto logger = log::target("tessary_desktop_lib::commands::processing");
  ThumbnailBackfillSummary s;
  s.scanned = static_cast<std::int64_t>(candidates.size());
  for (const auto& c : candidates) {
    // A blank path and a maker that returns nothing (an unhandled extension) both count as
    // skipped_no_source; each subject adds one to exactly one counter, which keeps scanned the sum
    // of the other three.
    if (!c.newest_source || utf8::trim(*c.newest_source).empty()) {
      ++s.skipped_no_source;
      continue;
    }
    try {
      if (make_subject_thumbnail(app, pool, c.subject_id,
                                 std::filesystem::path(*c.newest_source))) {
        ++s.generated;
      } else {
        ++s.skipped_no_source;
      }
    } catch (const std::exception& e) {
      // One subject's error is counted and logged, and the loop goes on to the next.
      ++s.errored;
      logger->warn("thumbnail back-fill: subject {} from {}: {}", c.subject_id, *c.newest_source,
                   full_message(e));
    }
  }
  return s;
}

ipc::Json to_json(const ThumbnailBackfillSummary& s) {
  return ipc::Json{{"scanned", s.scanned},
                   {"generated", s.generated},
                   {"skipped_no_source", s.skipped_no_source},
                   {"errored", s.errored}};
}

}  // namespace tessary::processing
