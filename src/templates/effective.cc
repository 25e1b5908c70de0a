/*
 * Works out which stamp template set applies to a job or an organization, and at which level it
 * was found. Each level is a stored JSON text: the job's own column, then the organization's
 * column, then the settings row, then the built-in set. The two public functions take the writer
 * connection once and pass that one connection through every lookup. parse_stored_template_set
 * turns each stored text into a set and reports the reader's failures under one fixed prefix.
 */
#include "templates/effective.h"

#include <optional>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "core/error.h"
#include "db/columns.h"
#include "templates/set_reader.h"

namespace tessary::templates {
namespace {

// "invalid stamp_templates JSON: {description}" for stored text that does not read.
TemplateSet parse_stored_template_set(std::string_view text) {
  try {
    return parse_template_set(text);
  } catch (const TemplateReadError& e) {
    // Only the reader's own error type is rewrapped here; any other exception passes through
    // unchanged.
    throw Error(fmt::format("invalid stamp_templates JSON: {}", e.message()));
  }
}

// The organization's own set, else the application default; all on `conn`.
EffectiveTemplates org_or_default(SQLite::Database& conn, std::int64_t organization_id) {
  std::optional<std::string> own;
  {
    SQLite::Statement q(conn, "SELECT stamp_templates FROM organizations WHERE id = ?1");
    q.bind(1, organization_id);
    // An id with no organization row leaves `own` empty, just like a NULL column, so an unknown
    // organization falls to the application default.
    if (q.executeStep()) own = db::column_opt_text(q, 0);
  }
  if (own) return {TemplateSource::kOrganization, parse_stored_template_set(*own)};
  return {TemplateSource::kAppDefault, default_template_set(conn)};
}

}  // namespace

TemplateSet default_template_set(SQLite::Database& conn) {
  std::string text;
  {
    SQLite::Statement q(conn, "SELECT value FROM settings WHERE key = 'default_stamp_templates'");
    // Only a missing row falls back to the built-in set; a present row is always parsed.
    if (!q.executeStep()) return builtin_template_set();
    text = db::column_text(q, 0);
  }
  return parse_stored_template_set(text);
}

EffectiveTemplates effective_templates_for_job(db::DbPool& pool, std::int64_t job_id) {
  auto w = pool.writer();
  std::optional<std::string> own;
  std::int64_t organization_id = 0;
  {
    SQLite::Statement q(*w, "SELECT stamp_templates, organization_id FROM jobs WHERE id = ?1");
    q.bind(1, job_id);
    if (!q.executeStep()) throw Error(fmt::format("Job {} not found", job_id));
    own = db::column_opt_text(q, 0);
    // The organization id is read in the same step even though it is only used when the job's own
    // column is NULL.
    organization_id = db::column_i64(q, 1);
  }
  if (own) return {TemplateSource::kJob, parse_stored_template_set(*own)};
  // The writer handle already held is passed on, because taking pool.writer() a second time here
  // would nest the lock.
  return org_or_default(*w, organization_id);
}

EffectiveTemplates effective_templates_for_org(db::DbPool& pool, std::int64_t organization_id) {
  auto w = pool.writer();
  return org_or_default(*w, organization_id);
}

}  // namespace tessary::templates
