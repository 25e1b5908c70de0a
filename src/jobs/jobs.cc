/*
 * Reads and writes rows of `jobs` through one select list, kColumns, which read_job maps index by
 * index, so every getter returns the same Job shape. create_job inserts, reads the row back
 * through get_job and then, when a folder is set, runs inherit_roster and inherit_kit. Each of
 * those finds a donor job with donor_for and copies the donor's rows with one INSERT … SELECT.
 * update_job reads the current row first, so an absent status or switch keeps its stored value,
 * then writes the row and reads it back. The decoders at the end build NewJob and UpdateJob from
 * JSON records.
 */
#include "jobs/jobs.h"

#include <exception>

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>

#include "core/error.h"
#include "core/log.h"
#include "db/columns.h"
#include "jobs/columns.h"

namespace tessary::jobs {
namespace {

// read_job reads these columns by position, so inserting or moving a name here shifts every index
// after it.
constexpr const char* kColumns =
    "id, external_id, name, organization_id, shoot_date, status, source_folder, notes, "
    "stamp_templates, aws_enabled, created_at, updated_at, completed_at";

// COALESCE lets a job with no shoot date sort by its creation time among the dated ones; `id DESC`
// settles equal keys so the order is stable.
constexpr const char* kListOrder = "ORDER BY COALESCE(shoot_date, created_at) DESC, id DESC";

// A function-local static, built on the first call and shared by every log line in this file.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::target("tessary_desktop_lib::commands::jobs");
  return l;
}

// Index n reads the n-th name of kColumns; the optional fields take none from a NULL column.
Job read_job(const SQLite::Statement& q) {
  Job j;
  j.id = db::column_i64(q, 0);
  j.external_id = db::column_text(q, 1);
  j.name = db::column_text(q, 2);
  j.organization_id = db::column_i64(q, 3);
  j.shoot_date = db::column_opt_text(q, 4);
  j.status = db::column_text(q, 5);
  j.source_folder = db::column_opt_text(q, 6);
  j.notes = db::column_opt_text(q, 7);
  j.stamp_templates = db::column_opt_text(q, 8);
  j.aws_enabled = column_flag(q, 9);
  j.created_at = db::column_text(q, 10);
  j.updated_at = db::column_text(q, 11);
  j.completed_at = db::column_opt_text(q, 12);
  return j;
}

// Steps to the end of the result; a query with no rows gives an empty vector.
std::vector<Job> read_all(SQLite::Statement& q) {
  std::vector<Job> out;
  while (q.executeStep()) out.push_back(read_job(q));
  return out;
}

// The table name is pasted into the SQL text because names cannot be bound; the callers here pass
// only fixed literals. COUNT(*) always yields one row, so the step result is not checked.
std::int64_t count_for_job(SQLite::Database& conn, const char* table, std::int64_t job_id) {
  SQLite::Statement q(conn, fmt::format("SELECT COUNT(*) FROM {} WHERE job_id = ?1", table));
  q.bind(1, job_id);
  q.executeStep();
  return db::column_i64(q, 0);
}

// The newest other job of `folder` that has at least one row in `table`.
std::optional<std::int64_t> donor_for(SQLite::Database& conn, const char* table,
                                      const std::string& folder, std::int64_t job_id) {
  // "Newest" means the highest id. `j.id <> ?2` keeps the new job from being its own donor.
  // Example: jobs 3 and 7 share the folder and only 3 has rows in the table; new job 9 gets donor
  // 3.
  SQLite::Statement q(conn, fmt::format("SELECT j.id FROM jobs j WHERE j.source_folder = ?1 AND "
                                        "j.id <> ?2 AND EXISTS (SELECT 1 FROM {} x WHERE "
                                        "x.job_id = j.id) ORDER BY j.id DESC LIMIT 1",
                                        table));
  q.bind(1, folder);
  q.bind(2, job_id);
  if (!q.executeStep()) return std::nullopt;
  return db::column_i64(q, 0);
}

void inherit_roster(SQLite::Database& conn, std::int64_t job_id, const std::string& folder) {
  // A job that already has assignments gets none copied, so copied rows never mix with existing
  // ones.
  if (count_for_job(conn, "job_assignments", job_id) > 0) return;
  const auto donor = donor_for(conn, "job_assignments", folder, job_id);
  if (!donor) return;
  SQLite::Statement copy(conn,
                         "INSERT INTO job_assignments (job_id, subject_id, stamp_value, "
                         "secondary_code) SELECT ?1, subject_id, stamp_value, secondary_code "
                         "FROM job_assignments WHERE job_id = ?2");
  copy.bind(1, job_id);
  copy.bind(2, *donor);
  // exec returns the number of rows inserted, which is the number of assignments copied.
  const int copied = copy.exec();
  if (copied > 0) {
    logger()->info("jobs_create {}: inherited {} roster assignment(s) from prior job for folder {}",
                   job_id, copied, folder);
  }
}

// The donor's switch; none when it cannot be read.
std::optional<std::int64_t> filter_switch_of(SQLite::Database& conn, std::int64_t job_id) {
  // Any std::exception from preparing or stepping becomes none. The switch is then left off, while
  // the kit rows already copied stay.
  try {
    SQLite::Statement q(conn,
                        "SELECT COALESCE(team_color_filter_enabled, 0) FROM jobs WHERE id = ?1");
    q.bind(1, job_id);
    if (!q.executeStep()) return std::nullopt;
    return db::column_i64(q, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void inherit_kit(SQLite::Database& conn, std::int64_t job_id, const std::string& folder) {
  // The kit's donor is searched on its own, so it can be a different job from the roster's donor.
  if (count_for_job(conn, "job_team_kit", job_id) > 0) return;
  const auto donor = donor_for(conn, "job_team_kit", folder, job_id);
  if (!donor) return;
  SQLite::Statement copy(conn,
                         "INSERT INTO job_team_kit (job_id, category_id, rgb) "
                         "SELECT ?1, category_id, rgb FROM job_team_kit WHERE job_id = ?2");
  copy.bind(1, job_id);
  copy.bind(2, *donor);
  const int copied = copy.exec();
  // Only ever switched on: a donor with the filter off leaves the new job as it is.
  if (const auto on = filter_switch_of(conn, *donor); on && *on != 0) {
    SQLite::Statement update(conn, "UPDATE jobs SET team_color_filter_enabled = 1 WHERE id = ?1");
    update.bind(1, job_id);
    update.exec();
  }
  if (copied > 0) {
    logger()->info("jobs_create {}: inherited {} team kit color(s) from prior job for folder {}",
                   job_id, copied, folder);
  }
}

}  // namespace

// None when no row has that id.
std::optional<Job> get_job(SQLite::Database& conn, std::int64_t id) {
  SQLite::Statement q(conn, fmt::format("SELECT {} FROM jobs WHERE id = ?1", kColumns));
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return read_job(q);
}

std::vector<Job> list_jobs(SQLite::Database& conn) {
  SQLite::Statement q(conn, fmt::format("SELECT {} FROM jobs {}", kColumns, kListOrder));
  return read_all(q);
}

std::vector<Job> list_jobs_by_org(SQLite::Database& conn, std::int64_t organization_id) {
  SQLite::Statement q(
      conn, fmt::format("SELECT {} FROM jobs WHERE organization_id = ?1 {}", kColumns, kListOrder));
  q.bind(1, organization_id);
  return read_all(q);
}

std::vector<Job> jobs_for_source_folder(SQLite::Database& conn, const std::string& path) {
  SQLite::Statement q(conn, fmt::format("SELECT {} FROM jobs WHERE source_folder = ?1 ORDER BY "
                                        "id DESC",
                                        kColumns));
  q.bind(1, path);
  return read_all(q);
}

// The statements commit one by one: the job stands once inserted, and each copy after it
// stands or fails on its own.
Job create_job(SQLite::Database& conn, const NewJob& in) {
  // shoot_date, source_folder and notes bind NULL when absent; status and the timestamps are not
  // bound and come from the schema.
  SQLite::Statement q(conn,
                      "INSERT INTO jobs (external_id, name, organization_id, shoot_date, "
                      "source_folder, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  q.bind(1, in.external_id);
  q.bind(2, in.name);
  q.bind(3, in.organization_id);
  db::bind_opt(q, 4, in.shoot_date);
  db::bind_opt(q, 5, in.source_folder);
  db::bind_opt(q, 6, in.notes);
  q.exec();
  // Read straight after exec, so it names this insert as long as nothing else inserts on the
  // connection in between.
  const std::int64_t id = conn.getLastInsertRowid();
  auto job = get_job(conn, id);
  // The read-back returns the schema's defaults, such as status and created_at, that the insert
  // left out.
  if (!job) throw Error(fmt::format("Job {} not found after insert", id));
  // Only an absent folder skips inheritance; an empty folder text is still searched for donors.
  if (!job->source_folder) return *job;
  const std::string& folder = *job->source_folder;
  // Each copy has its own try, so a failing roster copy does not stop the kit copy. The job is
  // already inserted, so failures are logged and not rethrown.
  try {
    inherit_roster(conn, id, folder);
  } catch (const std::exception& e) {
    logger()->warn("jobs_create {}: roster inherit skipped: {}", id, full_message(e));
  }
  try {
    inherit_kit(conn, id, folder);
  } catch (const std::exception& e) {
    logger()->warn("jobs_create {}: kit inherit skipped: {}", id, full_message(e));
  }
  return *job;
}

Job update_job(SQLite::Database& conn, const UpdateJob& in) {
  // The read serves both as the not-found check and as the source of the stored status and switch
  // for the value_or fallbacks below.
  const auto current = get_job(conn, in.id);
  if (!current) throw Error(fmt::format("Job {} not found", in.id));
  SQLite::Statement q(conn,
                      "UPDATE jobs SET external_id = ?1, name = ?2, shoot_date = ?3, status = ?4, "
                      "source_folder = ?5, notes = ?6, stamp_templates = ?7, aws_enabled = ?8, "
                      "updated_at = CURRENT_TIMESTAMP WHERE id = ?9");
  q.bind(1, in.external_id);
  q.bind(2, in.name);
  db::bind_opt(q, 3, in.shoot_date);
  // When no status is sent, the stored status is written back unchanged.
  q.bind(4, in.status.value_or(current->status));
  db::bind_opt(q, 5, in.source_folder);
  db::bind_opt(q, 6, in.notes);
  db::bind_opt(q, 7, in.stamp_templates);
  // The switch is stored as 1 or 0.
  q.bind(8, in.aws_enabled.value_or(current->aws_enabled) ? 1 : 0);
  q.bind(9, in.id);
  q.exec();
  // Read back so the caller gets updated_at as the database set it.
  auto job = get_job(conn, in.id);
  if (!job) throw Error(fmt::format("Job {} not found after update", in.id));
  return *job;
}

void delete_job(SQLite::Database& conn, std::int64_t id) {
  SQLite::Statement q(conn, "DELETE FROM jobs WHERE id = ?1");
  q.bind(1, id);
  q.exec();
}

ipc::Json to_json(const Job& j) {
  // An absent value becomes JSON null rather than a missing key, so every key is present in each
  // object.
  auto or_null = [](const std::optional<std::string>& v) {
    return v ? ipc::Json(*v) : ipc::Json(nullptr);
  };
  return ipc::Json{{"id", j.id},
                   {"external_id", j.external_id},
                   {"name", j.name},
                   {"organization_id", j.organization_id},
                   {"shoot_date", or_null(j.shoot_date)},
                   {"status", j.status},
                   {"source_folder", or_null(j.source_folder)},
                   {"notes", or_null(j.notes)},
                   {"stamp_templates", or_null(j.stamp_templates)},
                   {"aws_enabled", j.aws_enabled},
                   {"created_at", j.created_at},
                   {"updated_at", j.updated_at},
                   {"completed_at", or_null(j.completed_at)}};
}

}  // namespace tessary::jobs

namespace tessary::ipc {

jobs::NewJob Decoder<jobs::NewJob>::decode(const Json& v) {
  jobs::NewJob o;
  // The 6 equals the number of field calls below.
  RecordReader r(v, "NewJob", 6);
  r.field("external_id", o.external_id);
  r.field("name", o.name);
  r.field("organization_id", o.organization_id);
  r.field("shoot_date", o.shoot_date);
  r.field("source_folder", o.source_folder);
  r.field("notes", o.notes);
  r.finish();
  return o;
}

jobs::UpdateJob Decoder<jobs::UpdateJob>::decode(const Json& v) {
  jobs::UpdateJob o;
  // The 9 equals the number of field calls below; `organization_id` is not among them.
  RecordReader r(v, "UpdateJob", 9);
  r.field("id", o.id);
  r.field("external_id", o.external_id);
  r.field("name", o.name);
  r.field("shoot_date", o.shoot_date);
  r.field("status", o.status);
  r.field("source_folder", o.source_folder);
  r.field("notes", o.notes);
  r.field("stamp_templates", o.stamp_templates);
  r.field("aws_enabled", o.aws_enabled);
  r.finish();
  return o;
}

}  // namespace tessary::ipc
