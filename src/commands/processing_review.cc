/*
 * Exposes the review lists. Each body builds its inputs from mostly optional arguments, runs one
 * jobs:: query inside a scope that holds the writer, and serializes after the scope ends;
 * to_json_array maps records through jobs::to_json in order.
 */
#include "commands/processing_review.h"

#include <cstdint>
#include <string>
#include <vector>

#include "db/pool.h"
#include "jobs/review.h"

namespace tessary {
namespace {

// Works for any record type with a jobs::to_json overload; an empty vector gives an empty JSON
// array.
template <class Record>
ipc::Json to_json_array(const std::vector<Record>& records) {
  ipc::Json out = ipc::Json::array();
  for (const auto& r : records) out.push_back(jobs::to_json(r));
  return out;
}

ipc::Json processing_list_review_queue(const Call& c) {
  db::DbPool& pool = c.db();
  jobs::ReviewFilter filter;
  filter.job_id = c.args.opt<std::int64_t>("jobId");
  // Absent sources and engine become an empty list and an empty string, so the filter holds
  // concrete values there while job_id stays optional.
  filter.sources =
      c.args.opt<std::vector<std::string>>("sources").value_or(std::vector<std::string>{});
  filter.engine = c.args.opt<std::string>("engine").value_or("");
  std::vector<jobs::ReviewQueueItem> items;
  {
    auto w = pool.writer();
    items = jobs::list_review_queue(*w, filter);
  }
  return to_json_array(items);
}

ipc::Json processing_list_face_detections(const Call& c) {
  db::DbPool& pool = c.db();
  const auto photo_id = c.args.get<std::int64_t>("photoId");
  std::vector<jobs::FaceDetectionRow> rows;
  {
    auto w = pool.writer();
    rows = jobs::list_face_detections(*w, photo_id);
  }
  return to_json_array(rows);
}

ipc::Json processing_job_match_summary(const Call& c) {
  db::DbPool& pool = c.db();
  // jobId is optional here and goes to job_match_summary as is.
  const auto job_id = c.args.opt<std::int64_t>("jobId");
  jobs::JobMatchSummary summary;
  {
    auto w = pool.writer();
    summary = jobs::job_match_summary(*w, job_id);
  }
  return jobs::to_json(summary);
}

ipc::Json processing_review_source_counts(const Call& c) {
  db::DbPool& pool = c.db();
  const auto job_id = c.args.opt<std::int64_t>("jobId");
  std::vector<std::pair<std::string, std::int64_t>> counts;
  {
    auto w = pool.writer();
    counts = jobs::review_source_counts(*w, job_id);
  }
  ipc::Json out = ipc::Json::array();
  // Each pair becomes a two-element array [source, count], not an object.
  for (const auto& [source, n] : counts) out.push_back(ipc::Json::array({source, n}));
  return out;
}

}  // namespace

void register_processing_review_commands(CommandTable& table) {
  table.add("processing_list_review_queue", processing_list_review_queue);
  table.add("processing_list_face_detections", processing_list_face_detections);
  table.add("processing_job_match_summary", processing_job_match_summary);
  table.add("processing_review_source_counts", processing_review_source_counts);
}

}  // namespace tessary
