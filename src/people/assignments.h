// Job assignments: one subject in one job with the Person-Event ID (`stamp_value`) that the
// naming templates write into that person's photos, and an optional secondary code. Rows
// of `job_assignments`: a subject is in a job at most once, and no two people of one job
// share a Person-Event ID (both unique keys of the table). The job and the subject of an
// assignment never change; its subject reference is RESTRICT, so subject and organization
// deletes remove assignments first, and deleting a job removes them through the foreign key.
//
// Operations take a connection the caller holds (the writer of DbPool) and throw the
// database's own error unchanged; this module's own texts are "Assignment {id} not found
// after insert|update" and the bulk scope message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc/decode.h"

namespace tessary::people {

struct Assignment {
  std::int64_t id = 0;
  std::int64_t job_id = 0;
  std::int64_t subject_id = 0;
  std::string stamp_value;  // the Person-Event ID, stored as given
  std::optional<std::string> secondary_code;
  std::string created_at;
};

struct AssignmentWithSubject {
  std::int64_t id = 0;
  std::int64_t job_id = 0;
  std::int64_t subject_id = 0;
  std::string stamp_value;
  std::optional<std::string> secondary_code;
  std::string subject_external_id;
  std::string subject_display_name;
};

struct BulkAssignError {
  std::int64_t subject_id = 0;
  std::string message;
};

// Every item lands in exactly one count; `errors` holds one entry per errored item, in
// item order.
struct BulkAssignResult {
  std::uint64_t created = 0;
  std::uint64_t skipped_duplicate = 0;
  std::uint64_t errored = 0;
  std::vector<BulkAssignError> errors;
};

struct NewAssignment {
  std::int64_t job_id = 0;
  std::int64_t subject_id = 0;
  std::string stamp_value;
  std::optional<std::string> secondary_code;
};

// Replaces both value columns: an absent secondary code clears the stored one.
struct UpdateAssignment {
  std::int64_t id = 0;
  std::string stamp_value;
  std::optional<std::string> secondary_code;
};

std::optional<Assignment> get_assignment(SQLite::Database& conn, std::int64_t id);
// By the subject's display name with ASCII case folded; equal names in no defined order.
std::vector<AssignmentWithSubject> list_assignments_for_job(SQLite::Database& conn,
                                                            std::int64_t job_id);

Assignment create_assignment(SQLite::Database& conn, const NewAssignment& in);
Assignment update_assignment(SQLite::Database& conn, const UpdateAssignment& in);
void delete_assignment(SQLite::Database& conn, std::int64_t id);

// Assigns the items to job `job_id` in one transaction, in the order given. An item of
// another job is errored with "subject {} carries job_id {} but bulk is scoped to {}"; a
// subject already in the job (before the batch or earlier in it) is skipped; an insert
// the database refuses is errored with its text and the batch goes on (the failed
// statement alone is undone). A failing existence check counts as "not assigned", and the
// unique key still guards the insert.
//
// Failing to begin or to commit throws the database's text. So does an item after which
// the transaction is no longer open: SQLite ends it by itself after some failures (disk
// full, I/O error, out of memory, a trigger's RAISE(ROLLBACK)), which discards every
// earlier item of the batch, and carrying on would commit the later items one by one
// while reporting the lost ones as created.
BulkAssignResult create_assignments_bulk(SQLite::Database& conn, std::int64_t job_id,
                                         const std::vector<NewAssignment>& items);

ipc::Json to_json(const Assignment& a);
ipc::Json to_json(const AssignmentWithSubject& a);
ipc::Json to_json(const BulkAssignResult& r);

}  // namespace tessary::people

namespace tessary::ipc {
template <>
struct Decoder<people::NewAssignment> {
  static people::NewAssignment decode(const Json& v);
};
template <>
struct Decoder<people::UpdateAssignment> {
  static people::UpdateAssignment decode(const Json& v);
};
}  // namespace tessary::ipc
