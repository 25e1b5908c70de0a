/*
 * Binds four subject-centred processing commands. Each body decodes its arguments, passes the app
 * context and pool to one processing:: routine and returns that routine's result through
 * processing::to_json; none takes the writer itself, leaving locking to the routine.
 */
#include "commands/processing_headshots.h"

#include <cstdint>
#include <string>
#include <vector>

#include "db/pool.h"
#include "processing/diagnose.h"
#include "processing/enroll.h"
#include "processing/index_headshots.h"
#include "processing/reindex_ocr.h"

namespace tessary {
namespace {

ipc::Json processing_index_headshots(const Call& c) {
  db::DbPool& pool = c.db();
  const auto organization_id = c.args.get<std::int64_t>("organizationId");
  // Category and subcategory are optional; an absent one reaches index_headshots as an empty
  // std::optional.
  const auto category_id = c.args.opt<std::int64_t>("categoryId");
  const auto subcategory_id = c.args.opt<std::int64_t>("subcategoryId");
  // The full items list is decoded up front and handed over in one call.
  const auto items = c.args.get<std::vector<processing::IndexHeadshotInput>>("items");
  return processing::to_json(processing::index_headshots(c.app, pool, organization_id, category_id,
                                                         subcategory_id, items));
}

ipc::Json processing_enroll_subject_from_folder(const Call& c) {
  db::DbPool& pool = c.db();
  const auto subject_id = c.args.get<std::int64_t>("subjectId");
  const auto folder = c.args.get<std::string>("folder");
  // recursive is read with get, not opt, so unlike the optional ids it has no fallback value.
  const auto recursive = c.args.get<bool>("recursive");
  return processing::to_json(
      processing::enroll_subject_from_folder(c.app, pool, subject_id, folder, recursive));
}

ipc::Json processing_reindex_jersey_numbers(const Call& c) {
  db::DbPool& pool = c.db();
  // Here the organization id is optional too and is passed through unchanged.
  const auto organization_id = c.args.opt<std::int64_t>("organizationId");
  return processing::to_json(processing::reindex_jersey_numbers(c.app, pool, organization_id));
}

ipc::Json processing_diagnose_subject(const Call& c) {
  db::DbPool& pool = c.db();
  const auto subject_id = c.args.get<std::int64_t>("subjectId");
  return processing::to_json(processing::diagnose_subject(c.app, pool, subject_id));
}

}  // namespace

void register_processing_headshot_commands(CommandTable& table) {
  table.add("processing_index_headshots", processing_index_headshots);
  table.add("processing_enroll_subject_from_folder", processing_enroll_subject_from_folder);
  table.add("processing_reindex_jersey_numbers", processing_reindex_jersey_numbers);
  table.add("processing_diagnose_subject", processing_diagnose_subject);
}

}  // namespace tessary
