// What the references experiment changed: its switch, the comparison of the old result
// (headshot references alone) with the new one (alternates included) that a detection run
// logged in `match_shadow_log`, and whether faces could be promoted to alternates now.
//
// Every operation reads on a connection the caller holds (the writer of DbPool), so one
// report describes one state of the log; nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc/payload.h"

namespace tessary::processing {

inline constexpr std::size_t kMaxReportedDisagreements = 100;
inline constexpr std::string_view kNoMatchedSubject = "No matched subject";
inline constexpr std::string_view kAlreadyAReference = "Already a reference";

struct LabsStatus {
  bool references_v2 = true;
};

struct ReferenceDisagreement {
  std::optional<std::int64_t> detection_id;
  std::string photo_path;
  std::optional<std::string> old_subject_name;
  std::optional<double> old_score;
  std::optional<std::string> old_source;
  std::optional<std::string> new_subject_name;
  std::optional<double> new_score;
  std::optional<std::string> new_source;
};

struct ReferenceSubjectStats {
  std::int64_t subject_id = 0;
  std::string display_name;
  std::int64_t headshots = 0;
  std::int64_t alternates = 0;
  std::int64_t old_wins = 0;
  std::int64_t new_wins = 0;
};

struct ReferenceReport {
  std::int64_t job_id = 0;
  bool labs_enabled = true;
  std::int64_t faces_scored = 0;
  std::int64_t agree = 0;
  std::int64_t disagree = 0;
  std::int64_t old_only = 0;
  std::int64_t new_only = 0;
  std::int64_t subject_changed = 0;
  std::vector<ReferenceDisagreement> disagreements;
  std::vector<ReferenceSubjectStats> reference_subjects;
};

struct ReferenceEligibility {
  std::int64_t detection_id = 0;
  bool eligible = false;
  std::optional<std::string> reason;
};

ipc::Json to_json(const LabsStatus& s);
ipc::Json to_json(const ReferenceDisagreement& d);
ipc::Json to_json(const ReferenceSubjectStats& s);
ipc::Json to_json(const ReferenceReport& r);
ipc::Json to_json(const ReferenceEligibility& e);

// The log of job `job_id` (a job without rows gives zeros and empty lists): the counts, at
// most 100 disagreements with the largest score difference first (a NULL score counts as
// 0), and every subject of any organization that holds an alternate, most alternates
// first. `labs_enabled` is left for the caller. Throws the database's error.
ReferenceReport reference_report(SQLite::Database& conn, std::int64_t job_id);

// For each detection, in order, whether promotion under `model_version` would be accepted
// now, and if not why. Never throws for one detection's problem.
std::vector<ReferenceEligibility> reference_eligibility(SQLite::Database& conn,
                                                        std::span<const std::int64_t> detection_ids,
                                                        std::string_view model_version);

}  // namespace tessary::processing
