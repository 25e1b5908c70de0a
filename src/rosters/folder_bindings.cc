/*
 * Stores, lists, finds and removes folder roster bindings, one row per exact folder path, and
 * works out which roster a folder inherits. Each single-row function prepares and runs one
 * statement on the given connection. effective_roster_for_folder instead chains
 * find_roster_binding calls along the parents from lexical_parent. The to_json overloads and the
 * decoder turn the structs into IPC records and back.
 */
#include "rosters/folder_bindings.h"

#include <SQLiteCpp/Statement.h>

#include "db/columns.h"
#include "rosters/folder_paths.h"

namespace tessary::rosters {
namespace {

// The column order here is the index order read_binding reads, so the two must change together.
constexpr const char* kSelect =
    "SELECT folder_path, roster_id, cascade, created_at, updated_at FROM folder_roster_bindings";

FolderRosterBinding read_binding(const SQLite::Statement& q) {
  // cascade is stored as an integer, and any nonzero value reads as true.
  return {db::column_text(q, 0), db::column_i64(q, 1), db::column_i64(q, 2) != 0,
          db::column_text(q, 3), db::column_text(q, 4)};
}

ipc::Json nullable(const auto& v) {
  return v ? ipc::Json(*v) : ipc::Json(nullptr);
}

}  // namespace

std::vector<FolderRosterBinding> list_roster_bindings(SQLite::Database& conn) {
  SQLite::Statement q(conn, std::string(kSelect) + " ORDER BY folder_path");
  std::vector<FolderRosterBinding> out;
  while (q.executeStep()) out.push_back(read_binding(q));
  return out;
}

std::optional<FolderRosterBinding> find_roster_binding(SQLite::Database& conn,
                                                       std::string_view folder_path) {
  SQLite::Statement q(conn, std::string(kSelect) + " WHERE folder_path = ?1");
  q.bind(1, std::string(folder_path));
  if (!q.executeStep()) return std::nullopt;
  return read_binding(q);
}

void upsert_roster_binding(SQLite::Database& conn, const UpsertBindingInput& in) {
  // created_at appears in neither the insert list nor the update set, so a replaced row keeps its
  // first value and only roster_id, cascade and updated_at change.
  SQLite::Statement q(conn,
                      "INSERT INTO folder_roster_bindings (folder_path, roster_id, cascade, "
                      "updated_at) VALUES (?1, ?2, ?3, CURRENT_TIMESTAMP) "
                      "ON CONFLICT(folder_path) DO UPDATE SET roster_id = excluded.roster_id, "
                      "cascade = excluded.cascade, updated_at = CURRENT_TIMESTAMP");
  q.bind(1, in.folder_path);
  q.bind(2, in.roster_id);
  q.bind(3, in.cascade ? 1 : 0);
  q.exec();
}

void delete_roster_binding(SQLite::Database& conn, std::string_view folder_path) {
  SQLite::Statement q(conn, "DELETE FROM folder_roster_bindings WHERE folder_path = ?1");
  q.bind(1, std::string(folder_path));
  q.exec();
}

EffectiveRoster effective_roster_for_folder(db::DbPool& pool, std::string_view folder_path) {
  auto lookup = [&pool](std::string_view path) {
    auto w = pool.writer();
    return find_roster_binding(*w, path);
  };
  // A binding on the folder itself returns at once with inherited_from empty, and no ancestor is
  // looked up.
  if (auto own = lookup(folder_path)) return {own->roster_id, std::nullopt};
  std::string_view current = folder_path;
  for (;;) {
    const auto parent = lexical_parent(current);
    // The walk ends with both fields empty in three cases: when the root has no parent, when a
    // one-component relative path has an empty parent, and when a parent has the same components
    // as the path it came from, which keeps one folder from being looked up again.
    if (!parent || parent->empty() || same_components(*parent, current)) return {};
    if (auto bound = lookup(*parent)) {
      // The nearest bound ancestor decides, also when it does not cascade: it then hides
      // every binding above it.
      if (bound->cascade) return {bound->roster_id, std::string(*parent)};
      // For /a/b/c with a non-cascading binding on /a/b and a cascading one on /a, the result is
      // no roster with inherited_from "/a/b", and /a is never read.
      return {std::nullopt, std::string(*parent)};
    }
    current = *parent;
  }
}

ipc::Json to_json(const FolderRosterBinding& b) {
  ipc::Json out = ipc::Json::object();
  out["folder_path"] = b.folder_path;
  out["roster_id"] = b.roster_id;
  out["cascade"] = b.cascade;
  out["created_at"] = b.created_at;
  out["updated_at"] = b.updated_at;
  return out;
}

ipc::Json to_json(const EffectiveRoster& e) {
  ipc::Json out = ipc::Json::object();
  out["roster_id"] = nullable(e.roster_id);
  out["inherited_from"] = nullable(e.inherited_from);
  return out;
}

}  // namespace tessary::rosters

namespace tessary::ipc {

rosters::UpsertBindingInput Decoder<rosters::UpsertBindingInput>::decode(const Json& v) {
  rosters::UpsertBindingInput in;
  RecordReader r(v, "UpsertBindingInput", 3);
  r.field("folder_path", in.folder_path);
  r.field("roster_id", in.roster_id);
  r.field("cascade", in.cascade);
  r.finish();
  return in;
}

}  // namespace tessary::ipc
