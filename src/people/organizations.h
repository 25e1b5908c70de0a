// Organizations: the clients (schools, clubs, leagues) that subjects, categories and jobs
// hang from. Rows of `organizations`; read with one select list and one row mapping.
//
// Every operation takes a connection the caller holds (the writer of DbPool) and throws
// the database's own error unchanged; the only texts of this module are the two read-back
// failures "Organization {id} not found after insert|update".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc/decode.h"

namespace tessary::people {

struct Organization {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> org_type;
  std::optional<std::string> notes;
  std::optional<std::string> stamp_templates;  // JSON text, handed on as stored
  std::string created_at;
  std::string updated_at;
};

// A new organization never carries stamp templates: it starts with the default set.
struct NewOrganization {
  std::string name;
  std::optional<std::string> org_type;
  std::optional<std::string> notes;
};

// Replaces every value column, an absent optional field clearing its column.
struct UpdateOrganization {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> org_type;
  std::optional<std::string> notes;
  std::optional<std::string> stamp_templates;
};

std::optional<Organization> get_organization(SQLite::Database& conn, std::int64_t id);
// Ordered by name with ASCII case folded (NOCASE), nothing further.
std::vector<Organization> list_organizations(SQLite::Database& conn);

Organization create_organization(SQLite::Database& conn, const NewOrganization& in);
Organization update_organization(SQLite::Database& conn, const UpdateOrganization& in);

// One transaction: the job assignments of the organization's jobs and of its subjects
// (also in other organizations' jobs: their subject reference is RESTRICT), then the
// organization; the schema's foreign keys remove or detach everything else. An unknown
// id deletes nothing.
void delete_organization(SQLite::Database& conn, std::int64_t id);

ipc::Json to_json(const Organization& o);

}  // namespace tessary::people

namespace tessary::ipc {
template <>
struct Decoder<people::NewOrganization> {
  static people::NewOrganization decode(const Json& v);
};
template <>
struct Decoder<people::UpdateOrganization> {
  static people::UpdateOrganization decode(const Json& v);
};
}  // namespace tessary::ipc
