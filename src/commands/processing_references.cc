/*
 * Exposes reference-face maintenance: listing, deleting and counting a subject's stored
 * embeddings, plus two whole-set repairs. The list and count bodies run their query under the
 * writer and then serialize; the heal and back-fill routines get the pool and take locks
 * themselves. Results are JSON arrays, a bare count, or a routine's summary through
 * processing::to_json.
 */
#include "commands/processing_references.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "jobs/references.h"
#include "processing/index_headshots.h"
#include "processing/thumbnail_backfill.h"

namespace tessary {
namespace {

ipc::Json processing_list_subject_embeddings(const Call& c) {
  db::DbPool& pool = c.db();
  const auto subject_id = c.args.get<std::int64_t>("subjectId");
  std::vector<jobs::SubjectEmbeddingEntry> entries;
  {
    auto w = pool.writer();
    entries = jobs::list_subject_embeddings(*w, subject_id);
  }
  ipc::Json out = ipc::Json::array();
  for (const auto& e : entries) out.push_back(jobs::to_json(e));
  return out;
}

ipc::Json processing_delete_subject_embedding(const Call& c) {
  db::DbPool& pool = c.db();
  const auto embedding_id = c.args.get<std::int64_t>("embeddingId");
  auto w = pool.writer();
  jobs::delete_subject_embedding(*w, embedding_id);
  return nullptr;
}

ipc::Json processing_subject_embedding_counts(const Call& c) {
  db::DbPool& pool = c.db();
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;
  {
    auto w = pool.writer();
    counts = jobs::subject_embedding_counts(*w);
  }
  ipc::Json out = ipc::Json::array();
  // Each (subject, count) pair becomes an object keyed subject_id and count, snake_case unlike the
  // camelCase argument names.
  for (const auto& [subject_id, n] : counts) {
    out.push_back(ipc::Json{{"subject_id", subject_id}, {"count", n}});
  }
  return out;
}

ipc::Json processing_subject_embedding_count(const Call& c) {
  db::DbPool& pool = c.db();
  const auto subject_id = c.args.get<std::int64_t>("subjectId");
  auto w = pool.writer();
  // The count converts straight to JSON; the writer is released only after that conversion, on
  // return.
  return jobs::subject_embedding_count(*w, subject_id);
}

ipc::Json processing_enroll_existing_thumbnails(const Call& c) {
  db::DbPool& pool = c.db();
  const auto organization_id = c.args.get<std::int64_t>("organizationId");
  // The command name speaks of thumbnails, but the body runs heal_organization_embeddings for the
  // one organization.
  return processing::to_json(
      processing::heal_organization_embeddings(pool, c.app, organization_id));
}

ipc::Json processing_backfill_thumbnails(const Call& c) {
  db::DbPool& pool = c.db();
  // Takes no arguments; the back-fill covers whatever backfill_subject_thumbnails selects.
  return processing::to_json(processing::backfill_subject_thumbnails(c.app, pool));
}

}  // namespace

void register_processing_reference_commands(CommandTable& table) {
  table.add("processing_list_subject_embeddings", processing_list_subject_embeddings);
  table.add("processing_delete_subject_embedding", processing_delete_subject_embedding);
  table.add("processing_subject_embedding_counts", processing_subject_embedding_counts);
  table.add("processing_subject_embedding_count", processing_subject_embedding_count);
  table.add("processing_enroll_existing_thumbnails", processing_enroll_existing_thumbnails);
  table.add("processing_backfill_thumbnails", processing_backfill_thumbnails);
}

}  // namespace tessary
