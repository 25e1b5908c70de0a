/*
 * Exposes manual subject tagging of photos and two listings. The set bodies decode both id lists,
 * then take the writer and call one jobs:: setter; the listings run their query in a scope and
 * serialize after releasing it, using to_json_array.
 */
#include "commands/processing_tagging.h"

#include <cstdint>
#include <vector>

#include "db/pool.h"
#include "jobs/tagging.h"

namespace tessary {
namespace {

using Ids = std::vector<std::int64_t>;

// Maps every record through jobs::to_json in order; an empty input yields an empty array.
template <class Record>
ipc::Json to_json_array(const std::vector<Record>& records) {
  ipc::Json out = ipc::Json::array();
  for (const auto& r : records) out.push_back(jobs::to_json(r));
  return out;
}

ipc::Json processing_set_photo_subjects(const Call& c) {
  db::DbPool& pool = c.db();
  const auto photo_id = c.args.get<std::int64_t>("photoId");
  const auto subject_ids = c.args.get<Ids>("subjectIds");
  // Both id lists are decoded before the writer is requested, so decoding never waits on the lock.
  auto w = pool.writer();
  jobs::set_photo_subjects(*w, photo_id, subject_ids);
  return nullptr;
}

ipc::Json processing_set_photo_subjects_bulk(const Call& c) {
  db::DbPool& pool = c.db();
  const auto photo_ids = c.args.get<Ids>("photoIds");
  const auto subject_ids = c.args.get<Ids>("subjectIds");
  auto w = pool.writer();
  // The whole photo list goes to one call under one writer, rather than one call per photo.
  jobs::set_photo_subjects_bulk(*w, photo_ids, subject_ids);
  return nullptr;
}

ipc::Json processing_list_photo_subjects(const Call& c) {
  db::DbPool& pool = c.db();
  const auto photo_id = c.args.get<std::int64_t>("photoId");
  std::vector<jobs::PhotoSubjectRow> rows;
  {
    auto w = pool.writer();
    rows = jobs::list_photo_subjects(*w, photo_id);
  }
  return to_json_array(rows);
}

ipc::Json processing_archive_for_subject(const Call& c) {
  db::DbPool& pool = c.db();
  const auto subject_id = c.args.get<std::int64_t>("subjectId");
  std::vector<jobs::SubjectArchiveRow> rows;
  {
    auto w = pool.writer();
    rows = jobs::archive_for_subject(*w, subject_id);
  }
  return to_json_array(rows);
}

}  // namespace

void register_processing_tagging_commands(CommandTable& table) {
  table.add("processing_set_photo_subjects", processing_set_photo_subjects);
  table.add("processing_set_photo_subjects_bulk", processing_set_photo_subjects_bulk);
  table.add("processing_list_photo_subjects", processing_list_photo_subjects);
  table.add("processing_archive_for_subject", processing_archive_for_subject);
}

}  // namespace tessary
