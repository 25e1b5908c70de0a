/*
 * Reads and writes rows of job_assignments on a connection the caller passes in, and converts them
 * to and from the ipc layer's JSON. The single create and update write first, then read the row
 * back through get_assignment, so the caller gets the stored row, created_at included; a row that
 * cannot be read back throws. The bulk path sends every item through the same insert helper inside
 * one DeferredTransaction, asks assigned before each insert, and adds each outcome to a
 * BulkAssignResult. The decoders at the end read each request record field by field and call
 * finish last.
 */
#include "people/assignments.h"

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>

#include "core/error.h"
#include "db/columns.h"
#include "db/transaction.h"
#include "people/json_fields.h"

namespace tessary::people {
namespace {

// Columns are bound by position ?1..?4 in insert. created_at is not among them, so its stored
// value comes from the database side.
constexpr const char* kInsert =
    "INSERT INTO job_assignments (job_id, subject_id, stamp_value, secondary_code) VALUES (?1, "
    "?2, ?3, ?4)";

// Shared by create_assignment and create_assignments_bulk. A unique-key clash or a bad reference
// surfaces here as the database's own exception. It does not read the row back.
void insert(SQLite::Database& conn, const NewAssignment& in) {
  SQLite::Statement q(conn, kInsert);
  q.bind(1, in.job_id);
  q.bind(2, in.subject_id);
  q.bind(3, in.stamp_value);
  db::bind_opt(q, 4, in.secondary_code);
  q.exec();
}

// Whether the subject already has an assignment in the job; throws when the query fails.
bool assigned(SQLite::Database& conn, std::int64_t job_id, std::int64_t subject_id) {
  // LIMIT 1 stops at the first match. executeStep returns true exactly when some row exists, and
  // that is the result.
  SQLite::Statement q(
      conn, "SELECT 1 FROM job_assignments WHERE job_id = ?1 AND subject_id = ?2 LIMIT 1");
  q.bind(1, job_id);
  q.bind(2, subject_id);
  return q.executeStep();
}

}  // namespace

std::optional<Assignment> get_assignment(SQLite::Database& conn, std::int64_t id) {
  SQLite::Statement q(conn,
                      "SELECT id, job_id, subject_id, stamp_value, secondary_code, created_at "
                      "FROM job_assignments WHERE id = ?1");
  q.bind(1, id);
  // An unknown id yields nullopt rather than an exception. The column indexes below follow the
  // SELECT order.
  if (!q.executeStep()) return std::nullopt;
  Assignment a;
  a.id = db::column_i64(q, 0);
  a.job_id = db::column_i64(q, 1);
  a.subject_id = db::column_i64(q, 2);
  a.stamp_value = db::column_text(q, 3);
  a.secondary_code = db::column_opt_text(q, 4);
  a.created_at = db::column_text(q, 5);
  return a;
}

std::vector<AssignmentWithSubject> list_assignments_for_job(SQLite::Database& conn,
                                                            std::int64_t job_id) {
  // The inner JOIN drops any assignment whose subject row cannot be found. Sorting is on
  // display_name with NOCASE, so "anna" and "Anna" compare equal.
  SQLite::Statement q(conn,
                      "SELECT a.id, a.job_id, a.subject_id, a.stamp_value, a.secondary_code, "
                      "s.external_id, s.display_name FROM job_assignments a JOIN subjects s ON "
                      "s.id = a.subject_id WHERE a.job_id = ?1 ORDER BY s.display_name COLLATE "
                      "NOCASE");
  q.bind(1, job_id);
  std::vector<AssignmentWithSubject> out;
  while (q.executeStep()) {
    AssignmentWithSubject a;
    a.id = db::column_i64(q, 0);
    a.job_id = db::column_i64(q, 1);
    a.subject_id = db::column_i64(q, 2);
    a.stamp_value = db::column_text(q, 3);
    a.secondary_code = db::column_opt_text(q, 4);
    a.subject_external_id = db::column_text(q, 5);
    a.subject_display_name = db::column_text(q, 6);
    out.push_back(std::move(a));
  }
  return out;
}

Assignment create_assignment(SQLite::Database& conn, const NewAssignment& in) {
  insert(conn, in);
  // This is the rowid of the insert just made on this connection. It is read before any other
  // statement runs on conn.
  const std::int64_t id = conn.getLastInsertRowid();
  auto row = get_assignment(conn, id);
  if (!row) throw Error(fmt::format("Assignment {} not found after insert", id));
  return *row;
}

// With an id that matches no row, the UPDATE changes nothing without error, and the read-back
// below throws "not found after update".
Assignment update_assignment(SQLite::Database& conn, const UpdateAssignment& in) {
  SQLite::Statement q(conn,
                      "UPDATE job_assignments SET stamp_value = ?1, secondary_code = ?2 WHERE id "
                      "= ?3");
  q.bind(1, in.stamp_value);
  db::bind_opt(q, 2, in.secondary_code);
  q.bind(3, in.id);
  q.exec();
  auto row = get_assignment(conn, in.id);
  if (!row) throw Error(fmt::format("Assignment {} not found after update", in.id));
  return *row;
}

// Deleting an id that is not there succeeds silently.
void delete_assignment(SQLite::Database& conn, std::int64_t id) {
  SQLite::Statement q(conn, "DELETE FROM job_assignments WHERE id = ?1");
  q.bind(1, id);
  q.exec();
}

BulkAssignResult create_assignments_bulk(SQLite::Database& conn, std::int64_t job_id,
                                         const std::vector<NewAssignment>& items) {
  BulkAssignResult result;
  db::DeferredTransaction tx(conn);
  // Keeps errored and errors in step, so every refused item adds one to the count and one entry in
  // item order.
  auto refuse = [&](std::int64_t subject_id, std::string message) {
    ++result.errored;
    result.errors.push_back({subject_id, std::move(message)});
  };
  for (const auto& item : items) {
    // The scope check runs before any query, so a mismatched item never touches the database.
    if (item.job_id != job_id) {
      refuse(item.subject_id, fmt::format("subject {} carries job_id {} but bulk is scoped to {}",
                                          item.subject_id, item.job_id, job_id));
      continue;
    }
    // Stays false when the check throws but the transaction is still open. The insert then
    // decides.
    bool already = false;
    try {
      // Runs on the same connection and transaction as the inserts before it. A subject inserted
      // earlier in this batch is therefore found and skipped.
      already = assigned(conn, job_id, item.subject_id);
    } catch (const std::exception& e) {
      // Counted as not assigned (the unique key still guards the insert), unless the
      // failure ended the transaction and with it the batch so far.
      if (!tx.open()) throw Error(e.what());
    }
    if (already) {
      ++result.skipped_duplicate;
      continue;
    }
    try {
      insert(conn, item);
      ++result.created;
    } catch (const std::exception& e) {
      // Once the transaction has closed, the batch stops here without committing. Otherwise the
      // refusal is recorded and the next item runs.
      if (!tx.open()) throw Error(e.what());
      refuse(item.subject_id, e.what());
    }
  }
  // Example with job_id 5 and items (5, A), (7, B), (5, A): this gives created 1, errored 1 with
  // the scope message, and skipped_duplicate 1.
  tx.commit();
  return result;
}

ipc::Json to_json(const Assignment& a) {
  return ipc::Json{{"id", a.id},
                   {"job_id", a.job_id},
                   {"subject_id", a.subject_id},
                   {"stamp_value", a.stamp_value},
                   {"secondary_code", or_null(a.secondary_code)},
                   {"created_at", a.created_at}};
}

ipc::Json to_json(const AssignmentWithSubject& a) {
  return ipc::Json{{"id", a.id},
                   {"job_id", a.job_id},
                   {"subject_id", a.subject_id},
                   {"stamp_value", a.stamp_value},
                   {"secondary_code", or_null(a.secondary_code)},
                   {"subject_external_id", a.subject_external_id},
                   {"subject_display_name", a.subject_display_name}};
}

ipc::Json to_json(const BulkAssignResult& r) {
  // Starts as an explicit empty array, so "errors" is [] rather than null when nothing failed.
  ipc::Json errors = ipc::Json::array();
  for (const auto& e : r.errors) {
    errors.push_back(ipc::Json{{"subject_id", e.subject_id}, {"message", e.message}});
  }
  return ipc::Json{{"created", r.created},
                   {"skipped_duplicate", r.skipped_duplicate},
                   {"errored", r.errored},
                   {"errors", std::move(errors)}};
}

}  // namespace tessary::people

namespace tessary::ipc {

people::NewAssignment Decoder<people::NewAssignment>::decode(const Json& v) {
  people::NewAssignment a;
  // The 4 equals the number of field calls below.
  RecordReader r(v, "NewAssignment", 4);
  r.field("job_id", a.job_id);
  r.field("subject_id", a.subject_id);
  r.field("stamp_value", a.stamp_value);
  r.field("secondary_code", a.secondary_code);
  r.finish();
  return a;
}

people::UpdateAssignment Decoder<people::UpdateAssignment>::decode(const Json& v) {
  people::UpdateAssignment a;
  // The 3 equals the number of field calls below.
  RecordReader r(v, "UpdateAssignment", 3);
  r.field("id", a.id);
  r.field("stamp_value", a.stamp_value);
  r.field("secondary_code", a.secondary_code);
  r.finish();
  return a;
}

}  // namespace tessary::ipc
