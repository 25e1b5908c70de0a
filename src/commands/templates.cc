/*
 * Registers the stamp template commands, which read and store template sets on jobs, organizations
 * and the app default setting. A Decoder specialisation lets call arguments decode to a
 * TemplateSet through read_template_set, turning its read errors into decode errors. own_set and
 * store_own_set run one SQL statement on the writer for a job or organization row, then release
 * the writer before parsing or building JSON. The effective lookups pass the whole pool to the
 * templates code.
 */
#include "commands/templates.h"

#include <optional>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "core/error.h"
#include "db/columns.h"
#include "db/pool.h"
#include "templates/effective.h"
#include "templates/model.h"
#include "templates/set_reader.h"
#include "templates/tokens.h"
#include "templates/validator.h"

namespace tessary {
namespace ipc {

// A set argument reads by the same rules as stored text.
template <>
struct Decoder<templates::TemplateSet> {
  // Rethrows a TemplateReadError as a DecodeError with the same message, so a bad set argument
  // fails like any other argument that cannot be decoded.
  static templates::TemplateSet decode(const Json& v) {
    try {
      return templates::read_template_set(v);
    } catch (const templates::TemplateReadError& e) {
      throw DecodeError(e.message());
    }
  }
};

}  // namespace ipc

namespace {

using templates::TemplateSet;

// The set stored on one row itself (no inheritance), or null for no row or a NULL column.
// `what` names the level in the error: "job" or "org".
ipc::Json own_set(const Call& c, const char* sql, std::int64_t id, std::string_view what) {
  db::DbPool& pool = c.db();
  std::optional<std::string> text;
  {
    auto w = pool.writer();
    // sql must take the id as its one parameter and select the text column first. A row whose
    // column is NULL leaves text empty, the same as no row.
    SQLite::Statement q(*w, sql);
    q.bind(1, id);
    if (q.executeStep()) text = db::column_opt_text(q, 0);
  }
  // Parsing happens after the writer is released. Stored text that fails to parse raises an Error
  // naming the level, such as "invalid job stamp_templates: " followed by the reader's message.
  if (!text) return nullptr;
  try {
    return templates::to_json(templates::parse_template_set(*text));
  } catch (const templates::TemplateReadError& e) {
    throw Error(fmt::format("invalid {} stamp_templates: {}", what, e.message()));
  }
}

// Stores the payload (or NULL) on one row; an id that names no row changes nothing.
ipc::Json store_own_set(const Call& c, const char* sql, std::int64_t id,
                        const std::optional<TemplateSet>& set) {
  db::DbPool& pool = c.db();
  // The set is serialised before the writer is taken; an absent set becomes an empty optional,
  // which bind_opt binds as NULL.
  const std::optional<std::string> text =
      set ? std::optional(templates::template_set_to_json(*set)) : std::nullopt;
  {
    auto w = pool.writer();
    SQLite::Statement q(*w, sql);
    db::bind_opt(q, 1, text);
    q.bind(2, id);
    // An UPDATE that matches no row still runs without error, so a missing id goes unreported.
    q.exec();
  }
  // Answers the set it was given, not a read back from the row.
  return set ? templates::to_json(*set) : ipc::Json(nullptr);
}

ipc::Json templates_token_catalog(const Call&) {
  ipc::Json out = ipc::Json::array();
  for (const auto& token : templates::token_catalog()) out.push_back(templates::to_json(token));
  return out;
}

ipc::Json templates_validate(const Call& c) {
  // Because decoding goes through the Decoder above, an unreadable payload fails as a decode error
  // before validation runs.
  const auto set = c.args.get<TemplateSet>("payload");
  return templates::to_json(templates::validate_template_set(set));
}

ipc::Json templates_effective_for_job(const Call& c) {
  db::DbPool& pool = c.db();
  const auto job_id = c.args.get<std::int64_t>("jobId");
  return templates::to_json(templates::effective_templates_for_job(pool, job_id));
}

ipc::Json templates_effective_for_org(const Call& c) {
  db::DbPool& pool = c.db();
  const auto organization_id = c.args.get<std::int64_t>("organizationId");
  return templates::to_json(templates::effective_templates_for_org(pool, organization_id));
}

ipc::Json templates_get_job(const Call& c) {
  const auto job_id = c.args.get<std::int64_t>("jobId");
  return own_set(c, "SELECT stamp_templates FROM jobs WHERE id = ?1", job_id, "job");
}

ipc::Json templates_set_job(const Call& c) {
  const auto job_id = c.args.get<std::int64_t>("jobId");
  // opt lets the payload be absent, which stores NULL as the job's own set.
  const auto set = c.args.opt<TemplateSet>("payload");
  return store_own_set(
      c, "UPDATE jobs SET stamp_templates = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
      job_id, set);
}

ipc::Json templates_get_org(const Call& c) {
  const auto organization_id = c.args.get<std::int64_t>("organizationId");
  return own_set(c, "SELECT stamp_templates FROM organizations WHERE id = ?1", organization_id,
                 "org");
}

ipc::Json templates_set_org(const Call& c) {
  const auto organization_id = c.args.get<std::int64_t>("organizationId");
  const auto set = c.args.opt<TemplateSet>("payload");
  return store_own_set(
      c,
      "UPDATE organizations SET stamp_templates = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
      organization_id, set);
}

ipc::Json templates_app_default(const Call& c) {
  db::DbPool& pool = c.db();
  auto w = pool.writer();
  // default_template_set receives the writer connection, not the pool, and runs while it is held.
  return templates::to_json(templates::default_template_set(*w));
}

ipc::Json templates_set_app_default(const Call& c) {
  db::DbPool& pool = c.db();
  const auto set = c.args.get<TemplateSet>("payload");
  // Serialised once before locking, so the stored text and the answered set come from the same
  // decoded value.
  const std::string text = templates::template_set_to_json(set);
  {
    auto w = pool.writer();
    // Inserts the settings row the first time, and on later calls replaces only its value.
    SQLite::Statement q(*w,
                        "INSERT INTO settings (key, value) VALUES ('default_stamp_templates', ?1) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    q.bind(1, text);
    q.exec();
  }
  return templates::to_json(set);
}

}  // namespace

void register_templates_commands(CommandTable& table) {
  table.add("templates_token_catalog", templates_token_catalog);
  table.add("templates_validate", templates_validate);
  table.add("templates_effective_for_job", templates_effective_for_job);
  table.add("templates_effective_for_org", templates_effective_for_org);
  table.add("templates_get_job", templates_get_job);
  table.add("templates_set_job", templates_set_job);
  table.add("templates_get_org", templates_get_org);
  table.add("templates_set_org", templates_set_org);
  table.add("templates_app_default", templates_app_default);
  table.add("templates_set_app_default", templates_set_app_default);
}

}  // namespace tessary
