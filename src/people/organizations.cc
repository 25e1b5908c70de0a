/*
 * Reads and writes organization rows on the caller's connection, mapping every selected row
 * through one column list and one reader so each query yields the same seven fields. Create and
 * update run their statement, then read the row back with get_organization, throwing Error if it
 * is missing. Delete runs two statements in one transaction, and the decoders build the input
 * records from JSON.
 */
#include "people/organizations.h"

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>

#include "core/error.h"
#include "db/columns.h"
#include "db/transaction.h"
#include "people/json_fields.h"

namespace tessary::people {
namespace {

// The positions here are the indices read_organization reads, 0 for id through 6 for updated_at; a
// column added or moved here must move there too.
constexpr const char* kColumns =
    "id, name, org_type, notes, stamp_templates, created_at, updated_at";

Organization read_organization(const SQLite::Statement& q) {
  Organization o;
  o.id = db::column_i64(q, 0);
  o.name = db::column_text(q, 1);
  o.org_type = db::column_opt_text(q, 2);
  o.notes = db::column_opt_text(q, 3);
  o.stamp_templates = db::column_opt_text(q, 4);
  o.created_at = db::column_text(q, 5);
  o.updated_at = db::column_text(q, 6);
  return o;
}

}  // namespace

std::optional<Organization> get_organization(SQLite::Database& conn, std::int64_t id) {
  SQLite::Statement q(conn, fmt::format("SELECT {} FROM organizations WHERE id = ?1", kColumns));
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return read_organization(q);
}

std::vector<Organization> list_organizations(SQLite::Database& conn) {
  SQLite::Statement q(
      conn, fmt::format("SELECT {} FROM organizations ORDER BY name COLLATE NOCASE", kColumns));
  std::vector<Organization> out;
  while (q.executeStep()) out.push_back(read_organization(q));
  return out;
}

Organization create_organization(SQLite::Database& conn, const NewOrganization& in) {
  SQLite::Statement q(conn,
                      "INSERT INTO organizations (name, org_type, notes) VALUES (?1, ?2, ?3)");
  q.bind(1, in.name);
  db::bind_opt(q, 2, in.org_type);
  db::bind_opt(q, 3, in.notes);
  q.exec();
  // The rowid of the insert just run on this connection, taken before any other statement runs on
  // it.
  const std::int64_t id = conn.getLastInsertRowid();
  // The read-back returns the columns the INSERT does not set, created_at, updated_at and
  // stamp_templates among them, as the database filled them.
  auto row = get_organization(conn, id);
  if (!row) throw Error(fmt::format("Organization {} not found after insert", id));
  return *row;
}

Organization update_organization(SQLite::Database& conn, const UpdateOrganization& in) {
  SQLite::Statement q(conn,
                      "UPDATE organizations SET name = ?1, org_type = ?2, notes = ?3, "
                      "stamp_templates = ?4, updated_at = CURRENT_TIMESTAMP WHERE id = ?5");
  q.bind(1, in.name);
  db::bind_opt(q, 2, in.org_type);
  db::bind_opt(q, 3, in.notes);
  db::bind_opt(q, 4, in.stamp_templates);
  q.bind(5, in.id);
  q.exec();
  // An unknown id updates no row, so this read-back finds nothing and the call throws
  // "Organization {id} not found after update".
  auto row = get_organization(conn, in.id);
  if (!row) throw Error(fmt::format("Organization {} not found after update", in.id));
  return *row;
}

void delete_organization(SQLite::Database& conn, std::int64_t id) {
  // Both deletes below commit together at tx.commit(); a throw before it leaves neither committed.
  db::DeferredTransaction tx(conn);
  // The one bound ?1 fills both subqueries; these rows go before the organization row, so its
  // deletion meets no assignment still naming its jobs or subjects.
  SQLite::Statement assignments(
      conn,
      "DELETE FROM job_assignments WHERE job_id IN (SELECT id FROM jobs WHERE organization_id = "
      "?1) OR subject_id IN (SELECT id FROM subjects WHERE organization_id = ?1)");
  assignments.bind(1, id);
  assignments.exec();
  SQLite::Statement org(conn, "DELETE FROM organizations WHERE id = ?1");
  org.bind(1, id);
  org.exec();
  tx.commit();
}

ipc::Json to_json(const Organization& o) {
  // Absent optional fields become JSON null through or_null, so every key is present in the
  // output.
  return ipc::Json{{"id", o.id},
                   {"name", o.name},
                   {"org_type", or_null(o.org_type)},
                   {"notes", or_null(o.notes)},
                   {"stamp_templates", or_null(o.stamp_templates)},
                   {"created_at", o.created_at},
                   {"updated_at", o.updated_at}};
}

}  // namespace tessary::people

namespace tessary::ipc {

// Reads only name, org_type and notes; stamp_templates is never taken from a new-organization
// payload.
people::NewOrganization Decoder<people::NewOrganization>::decode(const Json& v) {
  people::NewOrganization o;
  RecordReader r(v, "NewOrganization", 3);
  r.field("name", o.name);
  r.field("org_type", o.org_type);
  r.field("notes", o.notes);
  r.finish();
  return o;
}

people::UpdateOrganization Decoder<people::UpdateOrganization>::decode(const Json& v) {
  people::UpdateOrganization o;
  RecordReader r(v, "UpdateOrganization", 5);
  r.field("id", o.id);
  r.field("name", o.name);
  r.field("org_type", o.org_type);
  r.field("notes", o.notes);
  r.field("stamp_templates", o.stamp_templates);
  r.finish();
  return o;
}

}  // namespace tessary::ipc
