// The stamp template set in force for a job or an organization, and where it comes from.
//
// Levels, first match wins: the job's own `stamp_templates`, its organization's, the
// settings row `default_stamp_templates`, and the built-in set once that row is gone. Only
// NULL inherits: a stored text that does not read fails the call with
// "invalid stamp_templates JSON: {description}" and never falls back to the next level.
//
// Locking: the two effective_* functions take the writer connection themselves and hold it
// for the whole resolution, so the levels are read consistently against the set commands.
// The writer lock does not nest: call them without holding it. `default_template_set`
// runs on the connection its caller already holds. Every statement uses the writer
// connection, reads included.
#pragma once

#include <cstdint>

#include <SQLiteCpp/Database.h>

#include "db/pool.h"
#include "templates/model.h"

namespace tessary::templates {

// The settings value, or the built-in set when the row is absent. A NULL value fails with
// the database layer's message for a NULL read as text.
TemplateSet default_template_set(SQLite::Database& conn);

// Fails with "Job {id} not found" when no job has that id. A job whose organization row is
// gone resolves to the application default.
EffectiveTemplates effective_templates_for_job(db::DbPool& pool, std::int64_t job_id);

// An id that names no organization resolves to the application default.
EffectiveTemplates effective_templates_for_org(db::DbPool& pool, std::int64_t organization_id);

}  // namespace tessary::templates
