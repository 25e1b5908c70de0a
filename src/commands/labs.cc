/*
 * Serves the references experiment commands by reading under the writer connection and converting
 * the results to JSON.
 */
#include "commands/labs.h"

#include <cstdint>
#include <string>
#include <vector>

#include "db/pool.h"
#include "processing/index_headshots.h"
#include "processing/references_report.h"
#include "processing/references_switch.h"

namespace tessary {
namespace {

ipc::Json labs_status(const Call& c) {
  db::DbPool& pool = c.db();
  processing::LabsStatus status;
  {
    auto w = pool.writer();
    status.references_v2 = processing::read_references_v2_enabled(*w);
  }
  return processing::to_json(status);
}

ipc::Json labs_reference_report(const Call& c) {
  db::DbPool& pool = c.db();
  const auto job_id = c.args.get<std::int64_t>("jobId");
  bool enabled = true;
  {
    // The flag and the report are read under two separate holds of the writer, so they need not
    // reflect one state of the database.
    auto w = pool.writer();
    enabled = processing::read_references_v2_enabled(*w);
  }
  processing::ReferenceReport report;
  {
    auto w = pool.writer();
    report = processing::reference_report(*w, job_id);
  }
  // The report is built even when the experiment is off, and only labs_enabled tells the caller
  // so.
  report.labs_enabled = enabled;
  return processing::to_json(report);
}

ipc::Json labs_reference_eligibility(const Call& c) {
  db::DbPool& pool = c.db();
  const auto ids = c.args.get<std::vector<std::int64_t>>("detectionIds");
  // The model version is resolved before the writer is taken.
  const std::string model_version = processing::current_model_version(c.app);
  std::vector<processing::ReferenceEligibility> answers;
  {
    auto w = pool.writer();
    answers = processing::reference_eligibility(*w, ids, model_version);
  }
  ipc::Json out = ipc::Json::array();
  for (const auto& a : answers) out.push_back(processing::to_json(a));
  return out;
}

}  // namespace

void register_labs_commands(CommandTable& table) {
  table.add("labs_status", labs_status);
  table.add("labs_reference_report", labs_reference_report);
  table.add("labs_reference_eligibility", labs_reference_eligibility);
}

}  // namespace tessary
