// Folder roster bindings: the roster whose players caption the photos of a folder.
//
// A binding is stored for one exact folder path (rosters/folder_paths.h: paths are keys of
// plain text). It applies to its own folder whatever its `cascade`; with `cascade` it also
// applies to the folders below that have no nearer binding. `effective_roster_for_folder`
// works inheritance out on every call by walking up the path's lexical parents: the
// nearest bound ancestor decides, and a non-cascading binding there hides every binding
// farther up.
//
// The single-statement functions run on the connection they are given while the caller
// holds the writer lock. The walk takes `DbPool` itself and locks the writer once per
// lookup, with no transaction around it, so it must be called without the lock held. A
// failed statement throws SQLite's own text. Deleting a roster takes its bindings with it
// through the table's foreign key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "db/pool.h"
#include "ipc/decode.h"
#include "ipc/payload.h"

namespace tessary::rosters {

struct FolderRosterBinding {
  std::string folder_path;
  std::int64_t roster_id = 0;
  bool cascade = false;
  std::string created_at;
  std::string updated_at;
};

// The input of an upsert; every field is required and `cascade` is a JSON boolean.
struct UpsertBindingInput {
  std::string folder_path;
  std::int64_t roster_id = 0;
  bool cascade = false;
};

// The answer of the walk: the roster that applies, and the ancestor whose binding decided
// (nothing when the folder's own binding or no binding decided).
struct EffectiveRoster {
  std::optional<std::int64_t> roster_id;
  std::optional<std::string> inherited_from;
};

// Every binding, by `folder_path` in byte order.
std::vector<FolderRosterBinding> list_roster_bindings(SQLite::Database& conn);
std::optional<FolderRosterBinding> find_roster_binding(SQLite::Database& conn,
                                                       std::string_view folder_path);
// Stores the binding, keeping `created_at` of an existing row. A roster id that names no
// roster fails with "FOREIGN KEY constraint failed" and the row stays as it was.
void upsert_roster_binding(SQLite::Database& conn, const UpsertBindingInput& in);
void delete_roster_binding(SQLite::Database& conn, std::string_view folder_path);

EffectiveRoster effective_roster_for_folder(db::DbPool& pool, std::string_view folder_path);

// The 5-key record, `cascade` as a boolean; the 2-key answer with nulls.
ipc::Json to_json(const FolderRosterBinding& b);
ipc::Json to_json(const EffectiveRoster& e);

}  // namespace tessary::rosters

namespace tessary::ipc {
template <>
struct Decoder<rosters::UpsertBindingInput> {
  static rosters::UpsertBindingInput decode(const Json& v);
};
}  // namespace tessary::ipc
