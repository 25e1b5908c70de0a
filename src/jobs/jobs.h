// Jobs: one shoot for one organization. Rows of `jobs`, read with one select list and one
// row mapping; the recognition counters and the team-colour switch are columns of the row
// but not of the record.
//
// Every operation takes a connection the caller holds (the writer of DbPool) and throws
// the database's own error unchanged; this module's own texts are "Job {} not found",
// "Job {} not found after insert" and "Job {} not found after update".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc/decode.h"

namespace tessary::jobs {

struct Job {
  std::int64_t id = 0;
  std::string external_id;
  std::string name;
  std::int64_t organization_id = 0;
  std::optional<std::string> shoot_date;  // stored as given, no format checked
  std::string status;
  std::optional<std::string> source_folder;
  std::optional<std::string> notes;
  std::optional<std::string> stamp_templates;  // JSON text, handed on as stored
  bool aws_enabled = false;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> completed_at;
};

struct NewJob {
  std::string external_id;
  std::string name;
  std::int64_t organization_id = 0;
  std::optional<std::string> shoot_date;
  std::optional<std::string> source_folder;
  std::optional<std::string> notes;
};

// Replaces the whole record: an absent date, folder, notes or template set clears its
// column; an absent status or switch keeps the stored value. A job never changes its
// organization.
struct UpdateJob {
  std::int64_t id = 0;
  std::string external_id;
  std::string name;
  std::optional<std::string> shoot_date;
  std::optional<std::string> status;
  std::optional<std::string> source_folder;
  std::optional<std::string> notes;
  std::optional<std::string> stamp_templates;
  std::optional<bool> aws_enabled;
};

std::optional<Job> get_job(SQLite::Database& conn, std::int64_t id);

// Newest first by shoot date, else creation time; equal keys by id, newest first.
std::vector<Job> list_jobs(SQLite::Database& conn);
std::vector<Job> list_jobs_by_org(SQLite::Database& conn, std::int64_t organization_id);
// The jobs whose folder is exactly `path`, newest id first.
std::vector<Job> jobs_for_source_folder(SQLite::Database& conn, const std::string& path);

// Inserts the job, then, when it has a source folder (the empty text included), copies
// into it the roster of the newest other job of that exact folder that has one and the
// team kit colours of the newest that has some (each only while the new job has none),
// turning the team-colour switch on when the kit's donor had it on. The copies are
// chosen by folder alone, whatever their organization; each is logged, and a failing
// copy is logged at warn level and never fails the creation.
Job create_job(SQLite::Database& conn, const NewJob& in);

Job update_job(SQLite::Database& conn, const UpdateJob& in);

// Photos (with their detections, subject links and IPTC persons), assignments and kit
// colours go with the job through the schema's foreign keys. An unknown id deletes nothing.
void delete_job(SQLite::Database& conn, std::int64_t id);

ipc::Json to_json(const Job& j);

}  // namespace tessary::jobs

namespace tessary::ipc {
template <>
struct Decoder<jobs::NewJob> {
  static jobs::NewJob decode(const Json& v);
};
template <>
struct Decoder<jobs::UpdateJob> {
  static jobs::UpdateJob decode(const Json& v);
};
}  // namespace tessary::ipc
